// Polling with a deadline, for tests that wait on work done by another thread
// or process: the deadline is generous and only proves "it does not hang".
#ifndef DMK_TESTING_EVENTUALLY_H_
#define DMK_TESTING_EVENTUALLY_H_

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace dmk::testing {

// Calls `done` every `step` until it returns true (then true), or until
// `limit` has passed (then false). `done` is always called at least once.
template <typename F>
bool Eventually(F done, absl::Duration limit = absl::Seconds(60),
                absl::Duration step = absl::Milliseconds(10)) {
  const absl::Time deadline = absl::Now() + limit;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(step);
  }
  return true;
}

}  // namespace dmk::testing

#endif  // DMK_TESTING_EVENTUALLY_H_
