// A pool of threads for endpoint handlers, which may block (a wrong-password
// delay, a Remote Admin call of seconds, a folder search). It grows when all
// its threads are busy, so a blocked handler never delays another request,
// and idle threads end after a while.
#ifndef DMK_SERVER_WORK_POOL_H_
#define DMK_SERVER_WORK_POOL_H_

#include <deque>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace dmk {

class WorkPool {
 public:
  // At most `max_threads` run at once; beyond that, work waits its turn.
  explicit WorkPool(int max_threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `fn` on a pool thread as soon as one is free.
  void Submit(std::function<void()> fn);

  // The process-wide pool for HTTP handlers. Never destroyed.
  static WorkPool& Shared();

 private:
  void Loop();

  const int max_threads_;
  absl::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  int threads_ ABSL_GUARDED_BY(mu_) = 0;
  int idle_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace dmk

#endif  // DMK_SERVER_WORK_POOL_H_
