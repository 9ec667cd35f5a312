// What the state document's per-request probes cost: one /proc scan for the
// game process (joPIDs) and one systemctl query for autostart, alone and with
// several pages polling at once (shared probes).
#include <benchmark/benchmark.h>

#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"

namespace dmk {
namespace {

void BM_JoPIDs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(joPIDs());
}
BENCHMARK(BM_JoPIDs)->ThreadRange(1, 8)->UseRealTime();

void BM_AutostartEnabled(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(autostartEnabled());
}
BENCHMARK(BM_AutostartEnabled)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
