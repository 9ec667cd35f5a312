/*
 * A one-slot handoff under a single mutex: RequestRestart waits for the slot to be empty and fills
 * it, WaitForRestart waits for it to be filled and empties it.
 */
#include "server/restart_queue.h"

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace dmk {
namespace {

struct RestartQueue {
  absl::Mutex mu;
  bool pending ABSL_GUARDED_BY(mu) = false;
};

RestartQueue& Queue() {
  static RestartQueue* q = new RestartQueue();
  return *q;
}

}  // namespace

void RequestRestart() {
  RestartQueue& q = Queue();
  absl::MutexLock lock(&q.mu);
  q.mu.Await(absl::Condition(
      +[](bool* pending) { return !*pending; }, &q.pending));
  q.pending = true;
}

void WaitForRestart() {
  RestartQueue& q = Queue();
  absl::MutexLock lock(&q.mu);
  q.mu.Await(absl::Condition(&q.pending));
  q.pending = false;
}

}  // namespace dmk
