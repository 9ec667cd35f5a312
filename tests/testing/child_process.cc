/*
 * Starts a program with posix_spawn and talks to it: its environment is the test's own merged with
 * overrides, standard input comes from /dev/null, and standard output and error come back through
 * pipes. ReadLine keeps unread output in out_buf_ and hands it out a line at a time. Wait polls
 * waitpid and caches the status in status_; Kill and the destructor check that cache, so the child
 * is reaped only once. Stderr drains the error pipe. FreePort and PortBlocker hand out and hold
 * loopback TCP ports.
 */
#include "testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

extern char** environ;

namespace dmk::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // A map, so each name appears once, the final environment is sorted by name, and the overrides
  // below win over inherited values.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Entries without '=' are dropped; the split is at the first '=', so "A=b=c" gives name A and
    // value "b=c".
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the string buffers, so those vectors must not change or go away
  // before posix_spawn runs.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 actions give the child fresh
  // descriptors 1 and 2 without the flag. If a pipe fails, pid_ stays -1, so Wait returns nothing
  // and Kill does nothing.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The path is used as given, with no PATH search.
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends; otherwise reads would never see end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(absl::Duration timeout) {
  absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    // A line already buffered is returned without polling, so several lines that arrived in one
    // read come out over successive calls.
    size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration() || out_fd_ < 0) return std::nullopt;
    pollfd p = {out_fd_, POLLIN, 0};
    // Adding 1 ms keeps a sub-millisecond remainder from becoming a zero timeout: with 0.4 ms
    // left, ToInt64Milliseconds gives 0 and poll waits 1 ms. A timeout or an interruption loops
    // back to the deadline check.
    if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    // On end of file or error, any unterminated text stays in out_buf_.
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::Wait(absl::Duration timeout) {
  // Once reaped, the cached status is returned without calling waitpid again.
  if (status_.has_value()) return status_;
  if (pid_ <= 0) return std::nullopt;
  absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (absl::Now() > deadline) return std::nullopt;
    absl::SleepFor(absl::Milliseconds(10));
  }
}

std::string ChildProcess::Stderr() {
  std::string all;
  if (err_fd_ < 0) return all;
  char buf[4096];
  for (;;) {
    pollfd p = {err_fd_, POLLIN, 0};
    // Reading stops after 2 s without data, or sooner at end of file once the child has exited.
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || status_.has_value()) return;
  kill(pid_, SIGKILL);
  // Reaps the child and sets status_, so later Kill calls return at once.
  Wait(absl::Seconds(10));
}

namespace {

// The ports FreePort has handed out. The kernel may hand out a port it gave a
// moment ago; a test that asks for several (the web port, the Remote Admin
// port, the control port) must get different ones.
struct GivenPorts {
  absl::Mutex mu;
  absl::flat_hash_set<int> ports ABSL_GUARDED_BY(mu);
};

}  // namespace

int FreePort() {
  static GivenPorts* given = new GivenPorts();
  absl::MutexLock lock(&given->mu);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an ephemeral port, which getsockname then reads back.
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    const int port = ntohs(a.sin_port);
    // The socket is already closed, so the port is only known to have been free. The loop retries
    // when the kernel repeats a port already given in this process.
    if (given->ports.insert(port).second) return port;
  }
}

PortBlocker::PortBlocker(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On failure fd_ is -1, so ok() reports false.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace dmk::testing
