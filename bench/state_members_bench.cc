// The cost of each member of the full state document, built afresh (as every
// poll did before parts were kept) and as a poll gets it now, in one process:
// the live state of a crowded server (the simulator's large world: 64
// players, 40 maps, 30 chat lines), a full activity log, 30 presets of 40
// maps and 100,000 statistics rows.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "benchmark/benchmark.h"
#include "bot/bot.h"
#include "bot/stats.h"
#include "config/config.h"
#include "ratnet/rat_conn.h"
#include "ratsim/simulator.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "server/state_endpoint.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

constexpr char kPassword[] = "BenchPass1";

void Fill(const testing::TempDir& dir, ratsim::Simulator* sim) {
  setenv("DMK_DATA", dir.Sub("data").c_str(), 1);
  setenv("HOME", dir.Sub("home").c_str(), 1);
  testing::WriteTestFile(dir.Sub("jo/admin.cfg"), absl::StrFormat("admin\t%s\tFF\r\n", kPassword));
  absl::StatusOr<int> port = sim->Start();
  if (!port.ok()) std::abort();
  updateConf([&](Config& c) {
    c.JODir = dir.Sub("jo");
    c.RATHost = "127.0.0.1";
    c.RATPort = *port;
    c.SetupDone = true;
    for (int p = 0; p < 30; ++p) {
      std::vector<std::string> maps;
      for (int m = 0; m < 40; ++m) maps.push_back(absl::StrFormat("map_%02d.bms", m));
      c.Presets[absl::StrFormat("preset %02d", p)] = maps;
    }
  }).IgnoreError();
  if (!doRefresh(kPassword).ok()) std::abort();
  for (size_t i = 0; i < kLogCapacity; ++i)
    logf(LogKind::kInfo, "Player %d joined <team> & more", i);
  std::string rows = "[";
  for (int i = 0; i < 100000; ++i) {
    absl::StrAppendFormat(&rows,
                          "%s{\"name\":\"player%d\",\"kills\":%d,\"deaths\":%d,\"visits\":3,"
                          "\"last_seen\":1700000000}",
                          i == 0 ? "" : ",", i, (i * 7919) % 5000, i % 97);
  }
  testing::WriteTestFile(statsPath(), rows + "]");
  loadStats();
}

}  // namespace
}  // namespace dmk

int main(int argc, char** argv) {
  using namespace dmk;
  testing::TempDir dir;
  auto sim = std::make_unique<ratsim::Simulator>(ratsim::SimulatorOptions::Large(kPassword));
  Fill(dir, sim.get());
  for (const StateMemberForTesting& m : StateMembersForTesting()) {
    benchmark::RegisterBenchmark(("fresh/" + m.name).c_str(), [m](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(m.uncached());
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("kept/" + m.name).c_str(), [m](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(m.kept());
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sharedRat().close();
  sim->Stop();
  return 0;
}
