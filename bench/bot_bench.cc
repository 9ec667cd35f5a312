// The chat bot's costs, each against its floor in the same run:
// - one bot poll of a crowded server (64 players, 40 maps, 30 chat lines)
//   against the raw round trip of one PLAYER LIST on a logged-in socket;
// - the full state document of the real program with 100,000 statistics rows
//   loaded against the ping, with the program's resident memory;
// - the 25 best rows of 100,000 by partial selection against a full sort.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "bot/bot.h"
#include "bot/bot_state.h"
#include "bot/stats.h"
#include "config/config.h"
#include "config/json_util.h"
#include "ratnet/frame.h"
#include "ratnet/rat_conn.h"
#include "ratnet/socket_io.h"
#include "ratsim/simulator.h"
#include "testing/keep_alive.h"
#include "testing/running_program.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::KeepAlive;
using ::dmk::testing::RunningProgram;
using ::dmk::testing::RunningProgramOptions;
using ::dmk::testing::TempDir;

constexpr char kPassword[] = "BenchPass1";
constexpr size_t kRows = 100000;

// ---------------------------------------------------------------------------
// In-process: the poll against the raw round trip.

struct InProcess {
  TempDir dir;
  std::unique_ptr<ratsim::Simulator> sim;
  bool ok = false;

  InProcess() {
    setenv("DMK_DATA", dir.Sub("data").c_str(), 1);
    testing::WriteTestFile(dir.Sub("jo/admin.cfg"), absl::StrCat("admin\t", kPassword, "\tFF\r\n"));
    sim = std::make_unique<ratsim::Simulator>(ratsim::SimulatorOptions::Large(kPassword));
    absl::StatusOr<int> port = sim->Start();
    if (!port.ok()) return;
    ok = updateConf([&](Config& c) {
           c.JODir = dir.Sub("jo");
           c.RATPort = *port;
           c.RATUser = "admin";
           c.SetupDone = true;
           c.Bot.Welcome = c.Bot.Commands = c.Bot.Voting = c.Bot.Streaks = c.Bot.Stats = true;
         }).ok();
  }
};

InProcess& Local() {
  static InProcess* p = new InProcess;
  return *p;
}

bool ReadOne(int fd, std::string* payload) {
  const absl::Time deadline = absl::Now() + absl::Seconds(8);
  unsigned char header[8];
  if (!readExact(fd, reinterpret_cast<char*>(header), 8, deadline).ok()) return false;
  payload->resize(frameLength(header) - 8);
  return readExact(fd, payload->data(), payload->size(), deadline).ok();
}

void BM_RawRoundTripPlayerList(benchmark::State& state) {
  if (!Local().ok) return state.SkipWithError("no simulator");
  absl::StatusOr<int> fd = dialTcp("127.0.0.1", Local().sim->port(), absl::Seconds(5));
  std::string payload;
  if (!fd.ok() || !ReadOne(*fd, &payload)) return state.SkipWithError("no challenge");
  const std::string block = loginPacket(payload.substr(0, 32), "admin", kPassword);
  if (!writeAll(*fd, encodeFrame(block), absl::Now() + absl::Seconds(5)).ok() ||
      !ReadOne(*fd, &payload)) {
    return state.SkipWithError("login failed");
  }
  const std::string frame = commandFrame("PLAYER LIST");
  for (auto _ : state) {
    if (!writeAll(*fd, frame, absl::Now() + absl::Seconds(5)).ok() || !ReadOne(*fd, &payload)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  close(*fd);
}
BENCHMARK(BM_RawRoundTripPlayerList)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A steady poll: the guard, PLAYER LIST, MISSION LIST and CHAT GET in one
// exchange, the parsing, the live state, and the players and chat checked.
void BM_BotPoll64Players30Lines(benchmark::State& state) {
  if (!Local().ok) return state.SkipWithError("no simulator");
  const Config conf = getConf();
  botPoll(kPassword, conf);  // the silent first poll
  for (auto _ : state) botPoll(kPassword, conf);
  WaitForBotSendsForTesting(absl::Seconds(60));
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  state.counters["players"] = static_cast<double>(s.botPlayers.size());
  state.counters["chat_lines"] = static_cast<double>(s.lastChat.size());
  if (!s.botError.empty()) state.SkipWithError(s.botError.c_str());
}
BENCHMARK(BM_BotPoll64Players30Lines)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------
// In-process: the 25 best of 100,000 rows.

void FillTable(size_t rows) {
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  clearStats(s);
  for (size_t i = 0; i < rows; ++i) {
    const std::string name = absl::StrFormat("Player_%06d", i);
    s.stats[absl::AsciiStrToLower(name)] =
        PlayerStat{name, static_cast<int64_t>((i * 7919) % 5000), static_cast<int64_t>(i % 300),
                   static_cast<int64_t>(i % 40), 1700000000 + static_cast<int64_t>(i)};
  }
  s.topValid = false;
}

// The summary's 25 rows from the kept order (what every state document does).
void BM_TopStats25Of100k(benchmark::State& state) {
  FillTable(kRows);
  BotState& s = Bot();
  for (auto _ : state) {
    absl::MutexLock lock(&s.mu);
    benchmark::DoNotOptimize(topStats(s, 25));
  }
}
BENCHMARK(BM_TopStats25Of100k)->Unit(benchmark::kMicrosecond);

// Rebuilding the kept order by partial selection (after a load or when a kept
// row is dropped by the cap).
void BM_TopStats25Of100kRebuilt(benchmark::State& state) {
  FillTable(kRows);
  BotState& s = Bot();
  for (auto _ : state) {
    absl::MutexLock lock(&s.mu);
    s.topValid = false;
    benchmark::DoNotOptimize(topStats(s, 25));
  }
}
BENCHMARK(BM_TopStats25Of100kRebuilt)->Unit(benchmark::kMicrosecond);

// The kept order following a kill of a row outside it, as a poll does.
void BM_KillOutsideTheTop(benchmark::State& state) {
  FillTable(kRows);
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  topStats(s, 25);
  int64_t i = 0;
  for (auto _ : state) {
    const std::string key = absl::StrFormat("player_%06d", (i++ * 37) % kRows);
    s.stats[key].Kills += 1;
    statRaised(s, key);
  }
}
BENCHMARK(BM_KillOutsideTheTop)->Unit(benchmark::kNanosecond);

// The floor of the naive way: copy all rows and sort them.
void BM_FullSortOf100k(benchmark::State& state) {
  FillTable(kRows);
  BotState& s = Bot();
  for (auto _ : state) {
    absl::MutexLock lock(&s.mu);
    std::vector<PlayerStat> all;
    all.reserve(s.stats.size());
    for (const auto& [k, row] : s.stats) all.push_back(row);
    std::sort(all.begin(), all.end(), [](const PlayerStat& a, const PlayerStat& b) {
      return a.Kills != b.Kills ? a.Kills > b.Kills : a.Name < b.Name;
    });
    all.resize(25);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_FullSortOf100k)->Unit(benchmark::kMicrosecond);

void BM_BotInfo100k(benchmark::State& state) {
  FillTable(kRows);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJson(botInfo()));
}
BENCHMARK(BM_BotInfo100k)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The real program with 100,000 rows in stats.json.

long RssKiB(pid_t pid) {
  std::ifstream in(absl::StrFormat("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

std::string StatsText(size_t rows) {
  std::vector<PlayerStat> table;
  for (size_t i = 0; i < rows; ++i) {
    table.push_back(PlayerStat{absl::StrFormat("Player_%06d", i),
                               static_cast<int64_t>((i * 7919) % 5000),
                               static_cast<int64_t>(i % 300), static_cast<int64_t>(i % 40),
                               1700000000 + static_cast<int64_t>(i)});
  }
  std::sort(table.begin(), table.end(),
            [](const PlayerStat& a, const PlayerStat& b) { return a.Kills > b.Kills; });
  std::vector<const PlayerStat*> ptrs;
  for (const PlayerStat& r : table) ptrs.push_back(&r);
  return StatsFileText(ptrs);
}

struct Program {
  RunningProgram run;
  bool ok = false;
  std::string failure;  // "program did not come up: " and the step

  explicit Program(size_t rows) {
    RunningProgramOptions options;
    options.password = kPassword;
    options.simulator_flags = {"--large"};
    options.stats_json = StatsText(rows);
    // Wait until the statistics are loaded and the bot has polled.
    if (!run.Start(options)) {
      failure = "program did not come up: " + run.failure();
    } else if (!run.WaitForState(
                   {absl::StrFormat("\"players_tracked\":%d", rows), "\"hosted\":1"})) {
      failure = "program did not come up: the state never showed the statistics and the game";
    } else {
      ok = true;
    }
  }
};

// Destroyed at exit, which ends the programs and the simulators.
Program& WithRows() {
  static Program p(kRows);
  return p;
}

Program& WithoutRows() {
  static Program p(0);
  return p;
}

void Requests(benchmark::State& state, const std::string& path, bool with_cookie,
              Program& p = WithRows()) {
  if (!p.ok) return state.SkipWithError(p.failure.c_str());
  KeepAlive conn(p.run.web_port());
  const std::string headers = with_cookie ? p.run.CookieHeader() : "";
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!conn.Get(path, headers)) return state.SkipWithError("request failed");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    bytes = conn.last_body().size();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["rss_MiB"] = static_cast<double>(RssKiB(p.run.pid())) / 1024.0;
}

void BM_PingWith100kRows(benchmark::State& state) { Requests(state, "/api/ping", false); }
void BM_StateWith100kRows(benchmark::State& state) { Requests(state, "/api/state", true); }
// The same program without statistics: the document's cost and memory floor.
void BM_StateWithoutRows(benchmark::State& state) {
  Requests(state, "/api/state", true, WithoutRows());
}
BENCHMARK(BM_StateWithoutRows)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PingWith100kRows)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StateWith100kRows)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
