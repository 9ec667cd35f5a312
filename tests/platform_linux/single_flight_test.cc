#include "platform_linux/single_flight.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace dmk {
namespace {

// Every answer must come from a probe that began after the call did: each
// caller notes how many probes had begun when it called, and the probe
// returns its own number.
TEST(SingleFlightTest, AnswersComeFromProbesStartedAfterTheCall) {
  std::atomic<int> begun{0};
  SingleFlight<int> flight([&begun] {
    int mine = ++begun;
    absl::SleepFor(absl::Milliseconds(2));  // keep probes overlapping with callers
    return mine;
  });
  constexpr int kThreads = 16;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> stale{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int before = begun.load();
        if (flight.Run() <= before) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  // Callers shared probes.
  EXPECT_LT(begun.load(), kThreads * kCalls);
}

TEST(SingleFlightTest, SequentialCallsEachProbe) {
  int probes = 0;
  SingleFlight<int> flight([&probes] { return ++probes; });
  EXPECT_EQ(flight.Run(), 1);
  EXPECT_EQ(flight.Run(), 2);
}

}  // namespace
}  // namespace dmk
