/*
 * Runs submitted functions on detached threads that share one queue under one mutex. Submit starts
 * a thread only when queued work outnumbers idle threads and the cap allows. Each thread takes
 * work in order and exits after 30 idle seconds.
 */
#include "server/work_pool.h"

#include <thread>
#include <utility>

#include "absl/time/time.h"

namespace dmk {
namespace {
constexpr absl::Duration kIdleExit = absl::Seconds(30);
}  // namespace

WorkPool::WorkPool(int max_threads) : max_threads_(max_threads) {}

WorkPool& WorkPool::Shared() {
  static WorkPool* pool = new WorkPool(512);
  return *pool;
}

void WorkPool::Submit(std::function<void()> fn) {
  bool spawn = false;
  {
    absl::MutexLock lock(&mu_);
    queue_.push_back(std::move(fn));
    // Count the work against idle threads first; only start a thread when
    // every existing one is busy.
    if (idle_ < static_cast<int>(queue_.size()) && threads_ < max_threads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { Loop(); }).detach();
}

void WorkPool::Loop() {
  for (;;) {
    std::function<void()> fn;
    {
      absl::MutexLock lock(&mu_);
      ++idle_;
      bool got = mu_.AwaitWithTimeout(
          absl::Condition(
              +[](std::deque<std::function<void()>>* q) { return !q->empty(); }, &queue_),
          kIdleExit);
      --idle_;
      // On timeout the thread leaves the count, so a later Submit may start a new one.
      if (!got) {
        --threads_;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so other threads keep taking work meanwhile.
    fn();
  }
}

}  // namespace dmk
