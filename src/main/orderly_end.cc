#include "main/orderly_end.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "server/quit.h"

namespace dmk {
namespace {

// The end signals this process answers: SIGTERM and SIGINT, less any that
// the starter chose to ignore (a background job, nohup), which stay ignored.
sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

[[noreturn]] void EndTask(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  runQuitHooks();
  // End by the same signal, with its default action, so the parent sees how
  // the process ended.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void BlockEndSignals() {
  const sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallOrderlyEnd() {
  sigset_t set = EndSignals();
  // Ignored signals are not blocked, so the set holds only blocked ones.
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : {SIGTERM, SIGINT}) {
    if (!sigismember(&blocked, sig)) sigdelset(&set, sig);
  }
  std::thread(EndTask, set).detach();
}

}  // namespace dmk
