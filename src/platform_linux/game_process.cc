#include "platform_linux/game_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform_linux/monotonic_clock.h"
#include "platform_linux/paths.h"
#include "platform_linux/run_program.h"
#include "platform_linux/single_flight.h"

namespace dmk {
namespace {

constexpr char kNoDesktop[] =
    "no desktop session found. Log in to the server through Remote Desktop first, then start the "
    "server";

// Test seam: see SetGameProcessFilterForTesting.
struct FilterHolder {
  absl::Mutex mu;
  std::function<bool(int)> keep ABSL_GUARDED_BY(mu);
};

FilterHolder& Filter() {
  static FilterHolder* holder = new FilterHolder();
  return *holder;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : v;
}

// The whole of a (small, /proc) file relative to `dirfd`; nothing on error.
std::optional<std::string> ReadProcFile(int dirfd, const std::string& rel) {
  int fd = ::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The numeric entries of /proc, sorted as text, with their inode numbers and
// /proc's descriptor.
struct ProcList {
  int dirfd = -1;
  std::vector<std::string> pids;
  std::map<std::string, ino_t> inodes;
  ~ProcList() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

void ListProc(ProcList* list) {
  list->dirfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list->dirfd < 0) return;
  DIR* d = ::fdopendir(::dup(list->dirfd));
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '\0' ||
        !std::all_of(n, n + strlen(n), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    list->pids.emplace_back(n);
    list->inodes[n] = e->d_ino;
  }
  ::closedir(d);
  std::sort(list->pids.begin(), list->pids.end());
}

// Whether the game (or a copy of it) runs under this program's own user: a
// process of another user is never counted, so never signalled.
bool OwnedByUs(int dirfd, const std::string& pid) {
  struct stat st;
  return ::fstatat(dirfd, pid.c_str(), &st, 0) == 0 && st.st_uid == ::getuid();
}

// What earlier scans learned of each process, so that a scan need not read
// every command line again. An entry holds for one process only: /proc gives
// a process's folder a new inode number when its id is taken by a new
// process, and the program file (the exe link) changes when a process
// replaces itself with another program (a start script that runs
// "exec wine JointOps.exe"). Entries are read again after kVerdictMaxAge
// anyway, for the rare process that changes its command line otherwise.
constexpr absl::Duration kVerdictMaxAge = absl::Seconds(30);

struct Verdict {
  ino_t inode = 0;
  std::string exe;
  absl::Time read_at;
  bool game = false;
};

struct VerdictCache {
  absl::Mutex mu;
  std::map<std::string, Verdict> by_pid ABSL_GUARDED_BY(mu);
};

VerdictCache& Verdicts() {
  static VerdictCache* cache = new VerdictCache();
  return *cache;
}

// The target of /proc/PID/exe, "-" plus the reason when it cannot be read
// (kernel threads and ended processes have none), or nothing when access is
// denied (another user's process: its command line is read every time).
std::optional<std::string> ExeTarget(int dirfd, const std::string& pid) {
  char buf[PATH_MAX];
  const std::string link = pid + "/exe";
  ssize_t n = ::readlinkat(dirfd, link.c_str(), buf, sizeof buf);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  if (errno == EACCES || errno == EPERM) return std::nullopt;
  return absl::StrCat("-", errno);
}

std::vector<int> ScanGameProcesses() {
  std::function<bool(int)> keep;
  {
    FilterHolder& f = Filter();
    absl::MutexLock lock(&f.mu);
    keep = f.keep;
  }
  const std::string self = absl::StrCat(::getpid());
  ProcList list;
  ListProc(&list);
  std::vector<int> out;
  const absl::Time now = MonotonicNow();  // verdict ages only
  VerdictCache& cache = Verdicts();
  absl::MutexLock lock(&cache.mu);
  std::map<std::string, Verdict> next;
  for (const std::string& pid : list.pids) {
    if (pid == self) continue;
    const ino_t inode = list.inodes[pid];
    auto known = cache.by_pid.find(pid);
    // A process without a program file (a kernel thread, or one that has
    // ended) never gets one: its verdict holds while the instance does.
    const bool fixed = known != cache.by_pid.end() && known->second.inode == inode &&
                       absl::StartsWith(known->second.exe, "-");
    std::optional<std::string> exe =
        fixed ? std::optional<std::string>(known->second.exe) : ExeTarget(list.dirfd, pid);
    bool game = false;
    if (exe.has_value() && known != cache.by_pid.end() && known->second.inode == inode &&
        known->second.exe == *exe && now - known->second.read_at < kVerdictMaxAge) {
      game = known->second.game;
      next[pid] = known->second;
    } else {
      std::optional<std::string> cmdline = ReadProcFile(list.dirfd, pid + "/cmdline");
      if (!cmdline.has_value()) continue;  // ended meanwhile
      // A process in the middle of an exec shows its new program file before
      // its new command line, which reads as empty for a moment: only kernel
      // threads and ended processes, which have no program file, may keep an
      // empty command line's verdict.
      const bool settled = !cmdline->empty() || (exe.has_value() && absl::StartsWith(*exe, "-"));
      game = IsGameCommandLine(*cmdline);
      if (exe.has_value() && settled) next[pid] = Verdict{inode, *exe, now, game};
    }
    if (!game || !OwnedByUs(list.dirfd, pid)) continue;
    int id = 0;
    if (!absl::SimpleAtoi(pid, &id)) continue;
    if (keep && !keep(id)) continue;
    out.push_back(id);
  }
  // Ids that are gone are forgotten.
  cache.by_pid = std::move(next);
  return out;
}

SingleFlight<std::vector<int>>& GameScan() {
  static auto* scan = new SingleFlight<std::vector<int>>(ScanGameProcesses);
  return *scan;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Waits for `pid` on a thread of its own, so an ended game leaves no zombie.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void SleepHalfSecond() { absl::SleepFor(absl::Milliseconds(500)); }

// Sends `sig` to game process `pid` only while that id still names a game
// process. The process is pinned with a pidfd first and its command line
// checked afterwards, so an id that was freed and handed to an unrelated
// process since the scan is never signalled.
void SignalGameProcess(int pid, int sig) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno != ENOSYS) return;  // the process is gone
  if (isGameProcess(pid)) {
    if (pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    } else {
      ::kill(pid, sig);  // kernels without pidfds
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

void SetGameProcessFilterForTesting(std::function<bool(int pid)> keep) {
  FilterHolder& f = Filter();
  absl::MutexLock lock(&f.mu);
  f.keep = std::move(keep);
}

bool IsGameCommandLine(std::string_view cmdline) {
  const std::string lower =
      absl::AsciiStrToLower(absl::string_view(cmdline.data(), cmdline.size()));
  // This program and the earlier one may name the game's file in their own
  // command lines.
  if (absl::StrContains(lower, "dunmark") || absl::StrContains(lower, "brennock")) return false;
  // Arguments are split at NULs; Wine and shells also put a whole command
  // line (quotes included) into one argument, so blanks and quotes split too.
  for (absl::string_view word : absl::StrSplit(
           lower, absl::ByAnyChar(absl::string_view("\0 \t\n\"'", 7)), absl::SkipEmpty())) {
    const size_t slash = word.find_last_of("/\\");
    if (slash != absl::string_view::npos) word.remove_prefix(slash + 1);
    if (word == "jointops.exe") return true;
  }
  return false;
}

std::vector<int> joPIDs() { return GameScan().Run(); }

bool isGameProcess(int pid) {
  std::function<bool(int)> keep;
  {
    FilterHolder& f = Filter();
    absl::MutexLock lock(&f.mu);
    keep = f.keep;
  }
  if (pid == ::getpid()) return false;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  std::optional<std::string> cmdline = ReadProcFile(proc, absl::StrCat(pid, "/cmdline"));
  const bool ours = OwnedByUs(proc, absl::StrCat(pid));
  ::close(proc);
  if (!ours || !cmdline.has_value() || !IsGameCommandLine(*cmdline)) return false;
  return !keep || keep(pid);
}

std::optional<std::vector<std::string>> desktopEnv() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] != '\0') {
    return std::vector<std::string>{absl::StrCat("DISPLAY=", display),
                                    absl::StrCat("XAUTHORITY=", EnvOr("XAUTHORITY", ""))};
  }
  const uid_t uid = ::getuid();
  ProcList list;
  ListProc(&list);
  for (const std::string& pid : list.pids) {
    struct stat st;
    if (::fstatat(list.dirfd, pid.c_str(), &st, 0) != 0 || st.st_uid != uid) continue;
    std::optional<std::string> environ_text = ReadProcFile(list.dirfd, pid + "/environ");
    if (!environ_text.has_value()) continue;
    std::string display, xauthority;
    size_t start = 0;
    while (start < environ_text->size()) {
      size_t end = environ_text->find('\0', start);
      if (end == std::string::npos) end = environ_text->size();
      std::string_view entry(environ_text->data() + start, end - start);
      if (entry.starts_with("DISPLAY=")) display = entry;
      if (entry.starts_with("XAUTHORITY=")) xauthority = entry;
      start = end + 1;
    }
    if (display.empty()) continue;
    std::vector<std::string> pair{display};
    if (!xauthority.empty()) pair.push_back(xauthority);
    return pair;
  }
  return std::nullopt;
}

absl::Status startJO(const std::string& folder) {
  if (std::string fake = EnvOr("DMK_FAKE_START", ""); !fake.empty()) {
    SpawnSpec launch;
    launch.argv = {fake};
    return RunProgram(launch);
  }
  std::optional<std::vector<std::string>> desktop = desktopEnv();
  if (!desktop.has_value()) return absl::FailedPreconditionError(kNoDesktop);

  const std::string home = HomeDir();
  const std::string script = JoinPath(home, "jo-start.sh");
  SpawnSpec launch;
  launch.dir = folder;
  launch.extra_env = *desktop;
  launch.new_session = true;
  if (IsRegularFile(script)) {
    launch.argv = {script};
    launch.search_path = false;
  } else {
    launch.argv = {"setsid", "wine", "JointOps.exe", "/w", "/serveonly"};
    const std::string prefix = JoinPath(home, ".wine-jo");
    if (IsFolder(prefix)) launch.extra_env.push_back("WINEPREFIX=" + prefix);
  }
  absl::StatusOr<pid_t> pid = SpawnProgram(launch);
  if (!pid.ok()) return pid.status();
  ReapInBackground(*pid);

  for (int i = 0; i < 30; ++i) {
    if (!joPIDs().empty()) break;
    SleepHalfSecond();
  }
  return absl::OkStatus();
}

absl::Status stopJO() {
  if (std::string fake = EnvOr("DMK_FAKE_STOP", ""); !fake.empty()) {
    SpawnSpec launch;
    launch.argv = {fake};
    return RunProgram(launch);
  }
  const std::string script = JoinPath(HomeDir(), "jo-stop.sh");
  if (IsRegularFile(script)) {
    SpawnSpec launch;
    launch.argv = {script};
    launch.search_path = false;
    RunProgram(launch).IgnoreError();
  } else {
    for (int pid : joPIDs()) SignalGameProcess(pid, SIGTERM);
  }
  for (int i = 0; i < 20; ++i) {
    if (joPIDs().empty()) break;
    SleepHalfSecond();
  }
  for (int pid : joPIDs()) SignalGameProcess(pid, SIGKILL);
  return absl::OkStatus();
}

}  // namespace dmk
