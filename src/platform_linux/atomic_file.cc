/*
 * Provides file helpers built on POSIX calls that report failures as absl statuses with "op path:
 * reason" texts. WriteFileAtomic writes a ".tmp" sibling, syncs it, renames it over the target and
 * syncs the folder; each success raises a process-wide counter that ownFileWrites reads. ReadFile
 * reads a whole file, and MakeDirs creates a folder and its parents.
 */
#include "platform_linux/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace dmk {
namespace {

// Writes all of `data` to `fd`, retrying short writes and interruptions.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Returns the errno of the failed write, or 0 once everything is written.
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Examples: "a/b/c" gives "a/b", "/x" gives "/" and "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Counts successful atomic writes; the release add pairs with the acquire load in ownFileWrites.
std::atomic<uint64_t> own_writes{0};

}  // namespace

uint64_t ownFileWrites() { return own_writes.load(std::memory_order_acquire); }

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the message, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The first letter is lower-cased so the reason reads well after "op path: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

absl::Status FileError(std::string_view op, const std::string& path, int err) {
  absl::StatusCode code = absl::StatusCode::kInternal;
  // ENOENT maps to NotFound, EACCES and EPERM to PermissionDenied, and every other errno to
  // Internal.
  if (err == ENOENT) code = absl::StatusCode::kNotFound;
  if (err == EACCES || err == EPERM) code = absl::StatusCode::kPermissionDenied;
  return absl::Status(code, absl::StrFormat("%s %s: %s", op, path, ErrnoText(err)));
}

absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits beside the target, in the same folder, so the rename stays within one
  // filesystem.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return FileError("open", tmp, errno);
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FileError("write", tmp, err);
  }
  // Syncing before the rename keeps the target name from ever pointing at unwritten data. Every
  // failure removes the temporary file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return FileError("sync", tmp, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FileError("close", tmp, err);
  }
  // rename replaces the target in one step: readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return absl::Status(absl::StatusCode::kInternal,
                        absl::StrCat("rename ", tmp, " ", path, ": ", ErrnoText(err)));
  }
  // Counted once the rename succeeds. A failure to open or sync the folder afterwards is not
  // reported.
  own_writes.fetch_add(1, std::memory_order_release);
  // The rename is durable only once the folder itself is on disk.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string out;
  // Reads in 64 KiB chunks until end of file, retrying reads cut short by a signal.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

absl::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return absl::OkStatus();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return FileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  // Parents are created first by recursion, which stops at "." and "/".
  if (parent != dir && parent != "." && parent != "/") {
    if (absl::Status s = MakeDirs(parent, mode); !s.ok()) return s;
  }
  // EEXIST is accepted, so a folder created by someone else between the stat and the mkdir counts
  // as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return FileError("mkdir", dir, errno);
  return absl::OkStatus();
}

}  // namespace dmk
