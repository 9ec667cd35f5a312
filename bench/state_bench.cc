// The state document against the ping on the same server in one run: the
// real program, logged in, with the simulator as a crowded running game
// server (64 players, 40 maps, 30 chat lines). Ping and state requests are
// interleaved, so both see the same machine. Scenarios:
//   OneConnection     one kept-alive connection each;
//   TenConnections    ten connections at once, ping and state in turns;
//   IdleProcesses     as OneConnection with 1,000 extra idle processes;
//   StatsRows         as OneConnection on a program with 100,000 statistics rows;
//   CpuPer1000        the program's CPU time per 1,000 requests of each kind.
// Every program and process started here is ended before the run ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "platform_linux/game_process.h"
#include "platform_linux/run_program.h"
#include "testing/keep_alive.h"
#include "testing/running_program.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::KeepAlive;
using ::dmk::testing::RunningProgram;
using ::dmk::testing::RunningProgramOptions;

std::string StatsText(int rows) {
  std::string text = "[";
  for (int i = 0; i < rows; ++i) {
    absl::StrAppendFormat(&text,
                          "%s{\"name\":\"player%d\",\"kills\":%d,\"deaths\":%d,\"visits\":3,"
                          "\"last_seen\":1700000000}",
                          i == 0 ? "" : ",", i, (i * 7919) % 5000, i % 97);
  }
  return text + "]";
}

// One program with its simulator.
struct Server {
  RunningProgram run;
  bool ok = false;
  std::string failure;  // "server did not come up: " and the step

  explicit Server(int stat_rows) {
    RunningProgramOptions options;
    options.password = "BenchPass1";
    options.simulator_flags = {"--large"};
    options.env = {{"DMK_GH_API", "http://127.0.0.1:9"}};
    if (stat_rows > 0) options.stats_json = StatsText(stat_rows);
    // Wait until the refresh after the login has filled the live state.
    std::vector<std::string> parts = {"\"hosted\":1", "\"players\":["};
    if (stat_rows > 0) parts.push_back(absl::StrFormat("\"players_tracked\":%d", stat_rows));
    if (!run.Start(options)) {
      failure = "server did not come up: " + run.failure();
    } else if (!run.WaitForState(parts)) {
      failure = "server did not come up: the state never showed the game and its players";
    } else {
      ok = true;
    }
  }

  std::string CookieHeader() const { return run.CookieHeader(); }

  // utime + stime of the program, in clock ticks.
  int64_t CpuTicks() const {
    std::string stat = testing::ProcText(run.pid(), "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::vector<std::string> f = absl::StrSplit(stat.substr(paren + 2), ' ');
    int64_t utime = 0, stime = 0;
    if (f.size() < 13 || !absl::SimpleAtoi(f[11], &utime) || !absl::SimpleAtoi(f[12], &stime)) {
      return -1;
    }
    return utime + stime;
  }
};

// Destroyed at exit, which ends the programs and the simulators.
Server& Plain() {
  static Server s(0);
  return s;
}
Server& WithStats() {
  static Server s(100000);
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Each iteration: one ping and one state request, on a connection each.
void Interleaved(benchmark::State& state, Server& server) {
  if (!server.ok) {
    state.SkipWithError(server.failure.c_str());
    return;
  }
  KeepAlive ping_conn(server.run.web_port());
  KeepAlive state_conn(server.run.web_port());
  const std::string cookie = server.CookieHeader();
  std::vector<double> ping, doc;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!ping_conn.Get("/api/ping")) return state.SkipWithError("ping failed");
    ping.push_back(MicrosSince(start));
    start = std::chrono::steady_clock::now();
    if (!state_conn.Get("/api/state", cookie)) return state.SkipWithError("state failed");
    doc.push_back(MicrosSince(start));
    bytes = state_conn.last_body().size();
  }
  state.counters["ping_p50_us"] = Median(ping);
  state.counters["state_p50_us"] = Median(doc);
  state.counters["ratio_p50"] = Median(doc) / Median(ping);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_OneConnection(benchmark::State& state) { Interleaved(state, Plain()); }

void BM_StatsRows(benchmark::State& state) { Interleaved(state, WithStats()); }

// 1,000 idle processes (sleep), ended when the benchmark ends.
void BM_IdleProcesses(benchmark::State& state) {
  std::vector<pid_t> idle;
  for (int i = 0; i < 1000; ++i) {
    SpawnSpec launch;
    launch.argv = {"/bin/sleep", "600"};
    absl::StatusOr<pid_t> pid = SpawnProgram(launch);
    if (pid.ok()) idle.push_back(*pid);
  }
  state.counters["idle_processes"] = static_cast<double>(idle.size());
  Interleaved(state, Plain());
  for (pid_t pid : idle) kill(pid, SIGKILL);
  for (pid_t pid : idle) waitpid(pid, nullptr, 0);
}

// Ten connections at once for a while, first all pinging, then all asking
// for the state, three times over; p50 and requests per second of each.
void BM_TenConnections(benchmark::State& state) {
  Server& server = Plain();
  if (!server.ok) {
    state.SkipWithError(server.failure.c_str());
    return;
  }
  constexpr int kConns = 10;
  const std::string cookie = server.CookieHeader();
  std::vector<double> lat[2];
  double seconds[2] = {0, 0};
  int64_t count[2] = {0, 0};
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (int kind = 0; kind < 2; ++kind) {
        std::atomic<bool> stop{false};
        std::vector<std::vector<double>> per(kConns);
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < kConns; ++c) {
          threads.emplace_back([&, c] {
            KeepAlive conn(server.run.web_port());
            while (!stop.load()) {
              auto t0 = std::chrono::steady_clock::now();
              bool ok = kind == 0 ? conn.Get("/api/ping") : conn.Get("/api/state", cookie);
              if (!ok) return;
              per[c].push_back(MicrosSince(t0));
            }
          });
        }
        absl::SleepFor(absl::Seconds(1));
        stop.store(true);
        for (std::thread& t : threads) t.join();
        seconds[kind] += MicrosSince(start) / 1e6;
        for (auto& v : per) {
          count[kind] += static_cast<int64_t>(v.size());
          lat[kind].insert(lat[kind].end(), v.begin(), v.end());
        }
      }
    }
  }
  const double ping_rps = static_cast<double>(count[0]) / seconds[0];
  const double state_rps = static_cast<double>(count[1]) / seconds[1];
  state.counters["ping_p50_us"] = Median(lat[0]);
  state.counters["state_p50_us"] = Median(lat[1]);
  state.counters["ratio_p50"] = Median(lat[1]) / Median(lat[0]);
  state.counters["ping_rps"] = ping_rps;
  state.counters["state_rps"] = state_rps;
  state.counters["ratio_rps"] = state_rps / ping_rps;
}

// The program's CPU time (user + system, from /proc) per 1,000 requests of
// each kind, over 20,000 requests each in blocks of 1,000, taking turns.
void BM_CpuPer1000(benchmark::State& state) {
  Server& server = Plain();
  if (!server.ok) {
    state.SkipWithError(server.failure.c_str());
    return;
  }
  KeepAlive conn(server.run.web_port());
  const std::string cookie = server.CookieHeader();
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  int64_t ticks[2] = {0, 0};
  int blocks = 0;
  for (auto _ : state) {
    for (int b = 0; b < 20; ++b) {
      for (int kind = 0; kind < 2; ++kind) {
        const int64_t before = server.CpuTicks();
        for (int i = 0; i < 1000; ++i) {
          bool ok = kind == 0 ? conn.Get("/api/ping") : conn.Get("/api/state", cookie);
          if (!ok) return state.SkipWithError("request failed");
        }
        ticks[kind] += server.CpuTicks() - before;
      }
      ++blocks;
    }
  }
  state.counters["ping_cpu_ms_per_1000"] = static_cast<double>(ticks[0]) * tick_ms / blocks;
  state.counters["state_cpu_ms_per_1000"] = static_cast<double>(ticks[1]) * tick_ms / blocks;
}

BENCHMARK(BM_OneConnection)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_TenConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleProcesses)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_StatsRows)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(10000);
BENCHMARK(BM_CpuPer1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
