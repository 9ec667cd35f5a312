// Sharing one run of an expensive, read-only probe (a /proc scan, a
// systemctl query) among callers that ask at the same time, without ever
// answering from a run that began before the caller asked. Used by joPIDs
// and autostartEnabled, which every page poll calls.
#ifndef DMK_PLATFORM_LINUX_SINGLE_FLIGHT_H_
#define DMK_PLATFORM_LINUX_SINGLE_FLIGHT_H_

#include <cstdint>
#include <functional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace dmk {

// Run() answers with the result of a probe that started after Run() was
// called: a caller that finds a probe under way waits for it to end and then
// takes the next one, which one of the waiting callers runs for all of them.
// So the answers are as fresh as with a probe per caller, and N concurrent
// callers cost at most two probes. At most one probe runs at a time.
template <typename T>
class SingleFlight {
 public:
  explicit SingleFlight(std::function<T()> probe) : probe_(std::move(probe)) {}

  T Run() ABSL_LOCKS_EXCLUDED(mu_) {
    mu_.Lock();
    // Probes are numbered in start order; this call needs one numbered after
    // every probe started so far.
    const uint64_t needed = started_ + 1;
    while (finished_ < needed && running_) mu_.Await(absl::Condition(this, &SingleFlight::Idle));
    if (finished_ >= needed) {
      T shared = result_;
      mu_.Unlock();
      return shared;
    }
    running_ = true;
    const uint64_t mine = ++started_;
    mu_.Unlock();
    T value = probe_();
    mu_.Lock();
    result_ = value;
    finished_ = mine;
    running_ = false;
    mu_.Unlock();
    return value;
  }

 private:
  bool Idle() const ABSL_SHARED_LOCKS_REQUIRED(mu_) { return !running_; }

  const std::function<T()> probe_;
  absl::Mutex mu_;
  uint64_t started_ ABSL_GUARDED_BY(mu_) = 0;   // probes begun
  uint64_t finished_ ABSL_GUARDED_BY(mu_) = 0;  // number of the last probe that ended
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  T result_ ABSL_GUARDED_BY(mu_){};  // the last probe's answer
};

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_SINGLE_FLIGHT_H_
