// Starts a real program for an integration test, with its own environment,
// and reads its standard output and error; kills it when the object goes away.
#ifndef DMK_TESTING_CHILD_PROCESS_H_
#define DMK_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace dmk::testing {

class ChildProcess {
 public:
  // `env` entries replace or add to the test's own environment; an entry whose
  // value is "\x01unset" removes the variable.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line end), or nothing when
  // the output ends or `timeout` passes first.
  std::optional<std::string> ReadLine(absl::Duration timeout);

  // Waits for the program to end; its exit status, or nothing on time-out.
  std::optional<int> Wait(absl::Duration timeout);

  // All of standard error, read after the program ended.
  std::string Stderr();

  void Kill();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
};

inline constexpr char kUnset[] = "\x01unset";

// A TCP port on 127.0.0.1 that was free a moment ago, never the same one twice
// in one process.
int FreePort();

// Holds a listening socket on 127.0.0.1:port so that nobody else can bind it.
class PortBlocker {
 public:
  explicit PortBlocker(int port);
  ~PortBlocker();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_CHILD_PROCESS_H_
