// A temporary folder for one test, removed with everything in it when the
// object goes away, and small file helpers for fixtures.
#ifndef DMK_TESTING_TEMP_DIR_H_
#define DMK_TESTING_TEMP_DIR_H_

#include <string>

namespace dmk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders; fails the test on error.
void WriteTestFile(const std::string& path, const std::string& content);
// The whole content of `path`, or "<missing>" when it cannot be read.
std::string ReadTestFile(const std::string& path);
bool FileExists(const std::string& path);
// The text of /proc/PID/WHAT ("cmdline", "environ") with its 00 bytes as spaces.
std::string ProcText(int pid, const std::string& what);

// Sets an environment variable for the life of the object and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string* value);  // null value: unset
  ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv(name, &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_TEMP_DIR_H_
