#include "files/game_file_write.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform_linux/atomic_file.h"

namespace dmk {
namespace {

// Owns one mutex per file ever rewritten. Entries are never removed: the
// program touches only a handful of files, and a lock must outlive its users.
struct LockRegistry {
  absl::Mutex mu;
  std::map<std::string, std::unique_ptr<absl::Mutex>> locks ABSL_GUARDED_BY(mu);
};

LockRegistry& Registry() {
  static LockRegistry* registry = new LockRegistry();
  return *registry;
}

// The key of a file's lock: the resolved path of its folder plus its name, so
// "dir/game.cfg", "dir//game.cfg" and "link-to-dir/game.cfg" agree.
std::string LockKey(const std::string& path) {
  std::string dir = DirName(path);
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string key = absl::StrCat(resolved, "/", BaseName(path));
  ::free(resolved);
  return key;
}

// The permission bits to give a rewritten file or its backup: those of the
// existing file, or 0644 for a new one. `existed` tells which.
mode_t ModeFor(const std::string& path, bool* existed) {
  struct stat st;
  *existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return *existed ? (st.st_mode & 07777) : 0644;
}

// Writes `data` crash-safely to `path` with `mode`. The creation mask may
// have taken bits away from a mode copied from an existing file; they are put
// back so the rewrite does not change who may read or write the file.
absl::Status WriteWithMode(const std::string& path, std::string_view data, mode_t mode,
                           bool copied_mode) {
  if (absl::Status s = WriteFileAtomic(path, data, mode); !s.ok()) return s;
  if (copied_mode) ::chmod(path.c_str(), mode);
  return absl::OkStatus();
}

// Removes a temporary file that an earlier, interrupted write left behind:
// the new temporary file is created, and an old one would keep its own mode.
void RemoveStaleTemp(const std::string& path) {
  std::string tmp = path + ".tmp";
  struct stat st;
  if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
}

}  // namespace

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

absl::Mutex& GameFileLock(const std::string& path) {
  std::string key = LockKey(path);
  LockRegistry& reg = Registry();
  absl::MutexLock lock(&reg.mu);
  std::unique_ptr<absl::Mutex>& slot = reg.locks[key];
  if (slot == nullptr) slot = std::make_unique<absl::Mutex>();
  return *slot;
}

std::string BackupStamp(absl::Time when) {
  return absl::FormatTime("%Y%m%d-%H%M%S", when, absl::LocalTimeZone());
}

bool IsStampedBackupName(std::string_view name, std::string_view file_name) {
  // file_name "." YYYYMMDD "-" HHMMSS ".bak"
  constexpr size_t kStampLen = 15;
  if (name.size() != file_name.size() + 1 + kStampLen + 4) return false;
  if (name.substr(0, file_name.size()) != file_name) return false;
  std::string_view rest = name.substr(file_name.size());
  if (rest[0] != '.' || rest.substr(1 + kStampLen) != ".bak") return false;
  std::string_view stamp = rest.substr(1, kStampLen);
  for (size_t i = 0; i < kStampLen; ++i) {
    if (i == 8) {
      if (stamp[i] != '-') return false;
    } else if (!absl::ascii_isdigit(static_cast<unsigned char>(stamp[i]))) {
      return false;
    }
  }
  return true;
}

absl::Status WriteBackup(const std::string& path, std::string_view old_content,
                         std::string* backup_name) {
  std::string backup = absl::StrCat(path, ".", BackupStamp(absl::Now()), ".bak");
  RemoveStaleTemp(backup);
  bool existed = false;
  mode_t mode = ModeFor(path, &existed);
  if (absl::Status s = WriteWithMode(backup, old_content, mode, existed); !s.ok()) return s;
  if (backup_name != nullptr) *backup_name = BaseName(backup);
  return absl::OkStatus();
}

absl::Status ReplaceGameFile(const std::string& path, std::string_view data) {
  RemoveStaleTemp(path);
  bool existed = false;
  mode_t mode = ModeFor(path, &existed);
  return WriteWithMode(path, data, mode, existed);
}

}  // namespace dmk
