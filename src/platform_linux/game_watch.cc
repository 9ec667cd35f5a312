#include "platform_linux/game_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"

namespace dmk {
namespace {

// How often the task looks while asked; with the time a look takes this keeps
// answers well within kGameWatchMaxAge.
constexpr absl::Duration kPeriod = absl::Milliseconds(400);
// The task sleeps when nobody asked for this long.
constexpr absl::Duration kIdleAfter = absl::Seconds(10);

struct Watch {
  absl::Mutex mu;
  bool running ABSL_GUARDED_BY(mu) = false;
  // When the look that gave `running` began.
  absl::Time answered_at ABSL_GUARDED_BY(mu) = absl::InfinitePast();
  absl::Time asked_at ABSL_GUARDED_BY(mu) = absl::InfinitePast();
  bool started ABSL_GUARDED_BY(mu) = false;

  // Stores an answer unless a newer one is there already.
  void Answer(bool value, absl::Time began) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (began < answered_at) return;
    running = value;
    answered_at = began;
  }
};

Watch& W() {
  static Watch* w = new Watch();
  return *w;
}

// A game process the task holds on to.
struct Pinned {
  int pid;
  int pidfd;
};

bool Ended(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;  // readable once the process has ended (or on error)
}

// One look, by the task only. Keeps the pinned processes that still run and
// are still the game (a process can replace its program); when none is left,
// scans and pins what it finds. The pin is taken before the process is checked
// again, so a process id that was freed and reused since the scan is not held.
bool Look(std::vector<Pinned>* pinned) {
  std::vector<Pinned> kept;
  for (const Pinned& p : *pinned) {
    if (!Ended(p.pidfd) && isGameProcess(p.pid)) {
      kept.push_back(p);
    } else {
      ::close(p.pidfd);
    }
  }
  *pinned = std::move(kept);
  if (!pinned->empty()) return true;
  const std::vector<int> pids = joPIDs();
  for (int pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;      // ended, or no pidfds: the next look scans again
    if (isGameProcess(pid)) {  // pidfds are close-on-exec
      pinned->push_back(Pinned{pid, fd});
    } else {
      ::close(fd);
    }
  }
  return !pids.empty();
}

void Unpin(std::vector<Pinned>* pinned) {
  for (const Pinned& p : *pinned) ::close(p.pidfd);
  pinned->clear();
}

void WatchTask() {
  Watch& w = W();
  std::vector<Pinned> pinned;
  for (;;) {
    {
      absl::MutexLock lock(&w.mu);
      if (MonotonicNow() - w.asked_at > kIdleAfter) {
        // Idle: let go of the processes and wait for the next question.
        Unpin(&pinned);
        auto asked = [&w] {
          w.mu.AssertHeld();
          return MonotonicNow() - w.asked_at <= kIdleAfter;
        };
        // The condition is evaluated when a caller releases the lock, which
        // every question does after it set asked_at.
        w.mu.Await(absl::Condition(&asked));
      }
    }
    const absl::Time began = MonotonicNow();
    const bool running = Look(&pinned);
    {
      absl::MutexLock lock(&w.mu);
      w.Answer(running, began);
    }
    absl::SleepFor(kPeriod);
  }
}

}  // namespace

bool gameRunningWatched() {
  Watch& w = W();
  const absl::Time now = MonotonicNow();
  {
    absl::MutexLock lock(&w.mu);
    w.asked_at = now;
    if (!w.started) {
      w.started = true;
      std::thread(WatchTask).detach();
    }
    if (now - w.answered_at <= kGameWatchMaxAge) return w.running;
  }
  const bool running = !joPIDs().empty();
  absl::MutexLock lock(&w.mu);
  w.Answer(running, now);
  return running;
}

}  // namespace dmk
