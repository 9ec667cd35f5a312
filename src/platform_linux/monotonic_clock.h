// A clock for intervals and pauses: it only ever moves forward, whatever is
// done to the wall clock. Its values are absl::Time so that interval code and
// its test clocks use one type, but they are not dates: only differences
// between them mean anything.
#ifndef DMK_PLATFORM_LINUX_MONOTONIC_CLOCK_H_
#define DMK_PLATFORM_LINUX_MONOTONIC_CLOCK_H_

#include <chrono>

#include "absl/time/time.h"

namespace dmk {

inline absl::Time MonotonicNow() {
  return absl::UnixEpoch() + absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
}

// The wall-clock time of `monotonic`, a point on the clock above, for showing
// it as a date.
inline absl::Time WallTimeOf(absl::Time monotonic) {
  return absl::Now() + (monotonic - MonotonicNow());
}

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_MONOTONIC_CLOCK_H_
