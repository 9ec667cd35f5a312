#include "main/orderly_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "absl/time/time.h"
#include "bot/bot.h"

namespace dmk {
namespace {

// Write end of the pipe; set once before the handlers are installed.
int wake_fd = -1;

// Only async-signal-safe work here: one write of the signal number.
extern "C" void OnEndSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(wake_fd, &byte, 1);
  errno = saved;
}

[[noreturn]] void EndTask(int read_fd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    byte = SIGTERM;  // the pipe broke: end as if asked to
    break;
  }
  beforeExit();
  // End by the same signal, with its default action, so the parent sees how
  // the process ended.
  const int sig = byte;
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void beforeExit() { flushStatsBeforeExit(absl::Seconds(2)); }

void InstallOrderlyEnd() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The handler never blocks, however many signals come.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  wake_fd = fds[1];
  std::thread(EndTask, fds[0]).detach();
  struct sigaction sa = {};
  sa.sa_handler = OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    // A signal the starter chose to ignore (a background job, nohup) stays
    // ignored.
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace dmk
