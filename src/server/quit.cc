/*
 * Carries out a requested quit: quitAfter starts one detached exit task, guarded by the pending
 * flag, which sleeps, runs the registered hooks through runQuitHooks and then ends the process, or
 * calls the test exit function instead.
 */
#include "server/quit.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"

namespace dmk {
namespace {

struct QuitState {
  absl::Mutex mu;
  std::vector<std::function<void()>> hooks ABSL_GUARDED_BY(mu);
  std::function<void(int)> exit_fn ABSL_GUARDED_BY(mu);
  bool pending ABSL_GUARDED_BY(mu) = false;
};

QuitState& Q() {
  // Allocated once and never destroyed, so detached tasks can still lock it while the process
  // ends.
  static QuitState* q = new QuitState;
  return *q;
}

void EndProcess(int status) {
  std::fflush(nullptr);
  // No destructors run: other tasks (the worker, open connections) are still
  // busy with shared state, and everything worth keeping is already saved.
  ::_exit(status);
}

void ExitTask(absl::Duration delay) {
  absl::SleepFor(delay);
  runQuitHooks();
  std::function<void(int)> exit_fn;
  {
    QuitState& q = Q();
    absl::MutexLock lock(&q.mu);
    // Copied under the lock and called outside it.
    exit_fn = q.exit_fn;
  }
  if (exit_fn) {
    exit_fn(0);
    QuitState& q = Q();
    absl::MutexLock lock(&q.mu);
    // Only the test exit returns here; clearing pending lets a later quitAfter start again.
    q.pending = false;
    return;
  }
  EndProcess(0);
}

}  // namespace

void runQuitHooks() {
  std::vector<std::function<void()>> hooks;
  {
    QuitState& q = Q();
    absl::MutexLock lock(&q.mu);
    // The hooks are copied so they run without the lock held.
    hooks = q.hooks;
  }
  if (hooks.empty()) return;
  auto done = std::make_shared<absl::Notification>();
  std::thread([hooks = std::move(hooks), done] {
    for (const auto& hook : hooks) hook();
    done->Notify();
  }).detach();
  // The notification is shared with the task, so when the limit passes first this returns while
  // the task may still be running hooks.
  done->WaitForNotificationWithTimeout(kQuitHookLimit);
}

void addQuitHook(std::function<void()> hook) {
  QuitState& q = Q();
  absl::MutexLock lock(&q.mu);
  q.hooks.push_back(std::move(hook));
}

void quitAfter(absl::Duration delay) {
  {
    QuitState& q = Q();
    absl::MutexLock lock(&q.mu);
    if (q.pending) return;
    q.pending = true;
  }
  std::thread(ExitTask, delay).detach();
}

void SetExitForTesting(std::function<void(int)> exit_fn) {
  QuitState& q = Q();
  absl::MutexLock lock(&q.mu);
  q.exit_fn = std::move(exit_fn);
}

void ResetQuitForTesting() {
  QuitState& q = Q();
  absl::MutexLock lock(&q.mu);
  q.hooks.clear();
  q.pending = false;
}

}  // namespace dmk
