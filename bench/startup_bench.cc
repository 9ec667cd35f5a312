// Start-up and front-door costs of the real program: the time from process
// start to the "listening on" line, and GET /api/ping round trips on one
// kept-alive loopback connection.

#include <memory>
#include <string>

#include "absl/strings/str_format.h"
#include "benchmark/benchmark.h"
#include "testing/child_process.h"
#include "testing/keep_alive.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::KeepAlive;
using ::dmk::testing::TempDir;

// Writes a config.json holding only the web port into the data directory, then starts the program
// with --background, with DMK_DATA and HOME both pointed at that directory and DISPLAY given as
// testing::kUnset.
std::unique_ptr<ChildProcess> StartProgram(const TempDir& data, int port) {
  dmk::testing::WriteTestFile(data.Sub("config.json"), absl::StrFormat("{\"web_port\": %d}", port));
  return std::make_unique<ChildProcess>(
      DMK_BINARY, std::vector<std::string>{"--background"},
      std::map<std::string, std::string>{
          {"DMK_DATA", data.path()}, {"HOME", data.path()}, {"DISPLAY", dmk::testing::kUnset}});
}

// Each iteration starts a fresh program on a fresh directory and free port, and measures until it
// prints its first line, waiting up to 30 seconds.
void BM_StartToListening(benchmark::State& state) {
  for (auto _ : state) {
    TempDir data;
    int port = dmk::testing::FreePort();
    auto proc = StartProgram(data, port);
    auto line = proc->ReadLine(absl::Seconds(30));
    if (!line.has_value()) state.SkipWithError("no listening line");
    // Ending the child is paused out of the timing, so only the start-up is counted.
    state.PauseTiming();
    proc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToListening)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// One program serves the whole run, and start-up and connecting stay outside the loop, so only the
// ping round trips are timed.
void BM_PingRoundTrip(benchmark::State& state) {
  TempDir data;
  int port = dmk::testing::FreePort();
  auto proc = StartProgram(data, port);
  if (!proc->ReadLine(absl::Seconds(30)).has_value()) {
    state.SkipWithError("no listening line");
    return;
  }
  KeepAlive conn(port);
  if (!conn.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!conn.Get("/api/ping")) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  // With one ping per iteration, this reports pings per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
