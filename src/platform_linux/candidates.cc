/*
 * Searches the home folder for game folders: findJOCandidates adds ~/jo first when it holds the
 * game file, then one Walker descends depth-first in name order and appends each matching folder
 * to the shared output vector, which it also checks to drop repeats. The walker's one deadline,
 * set at construction, bounds the whole walk, not each folder.
 */
#include "platform_linux/candidates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "config/json_util.h"
#include "platform_linux/monotonic_clock.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

constexpr char kExe[] = "JointOps.exe";
constexpr int kMaxDepth = 6;  // folders up to six levels below home are searched
constexpr absl::Duration kBudget = absl::Seconds(8);

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class Walker {
 public:
  // The eight seconds start here and cover the whole walk, recursion included.
  Walker(std::vector<std::string>* out) : out_(out), deadline_(MonotonicNow() + kBudget) {}

  // Walks the folder `dir`, `depth` levels below home, which was entered.
  void Walk(const std::string& dir, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir order is arbitrary; sorting makes results and their order repeatable.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      const std::string path = JoinPath(dir, name);
      struct stat st;
      const bool failed = ::lstat(path.c_str(), &st) != 0;  // not following links
      const bool is_dir = !failed && S_ISDIR(st.st_mode);
      if (failed || MonotonicNow() > deadline_) {
        if (is_dir) continue;  // not entered
        return;                // a file: the rest of this folder is passed over
      }
      if (is_dir) {
        // Home is depth 0, so folders down to depth 6 are entered; inside a depth-6 folder files
        // are still checked but subfolders are not. Hidden names are skipped unless they start
        // with ".wine".
        if (depth + 1 > kMaxDepth || name == "proc" || name == "node_modules" ||
            name == "thinclient_drives" ||
            (absl::StartsWith(name, ".") && !absl::StartsWith(name, ".wine"))) {
          continue;
        }
        Walk(path, depth + 1);
        continue;
      }
      // Any letter case matches the name, but the folder counts only if the exact spelling stats
      // as a regular file; the find drops ~/jo when the walk reaches it again.
      if (EqualsIgnoreAsciiCase(name, kExe) &&
          std::find(out_->begin(), out_->end(), dir) == out_->end() &&
          IsRegularFile(JoinPath(dir, kExe))) {
        out_->push_back(dir);
      }
    }
  }

 private:
  std::vector<std::string>* out_;
  const absl::Time deadline_;
};

}  // namespace

std::vector<std::string> findJOCandidates() {
  if (const char* fake = std::getenv("DMK_FAKE_CANDIDATES"); fake != nullptr && fake[0] != '\0') {
    // Empty pieces are kept: "a;;b" gives three entries, the middle one empty.
    return absl::StrSplit(fake, ';');
  }
  std::vector<std::string> out;
  const std::string home = HomeDir();
  if (home.empty()) return out;
  const std::string jo = JoinPath(home, "jo");
  if (IsRegularFile(JoinPath(jo, kExe))) out.push_back(jo);
  Walker(&out).Walk(home, 0);
  return out;
}

}  // namespace dmk
