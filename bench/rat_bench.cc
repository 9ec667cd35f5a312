// Cost of Remote Admin batches on the shared connection against the raw
// loopback round trip of the simulated server (the floor), and the cost of
// parsing the replies of a crowded server.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "rat/parsers.h"
#include "ratnet/frame.h"
#include "ratnet/rat_conn.h"
#include "ratnet/socket_io.h"
#include "ratsim/simulator.h"

namespace {

constexpr char kPassword[] = "bench-pass";

// One crowded server for all benchmarks: 64 players, 40 maps, 30 chat lines.
ratsim::Simulator& Server() {
  static ratsim::Simulator* sim = [] {
    auto* s = new ratsim::Simulator(ratsim::SimulatorOptions::Large(kPassword));
    if (!s->Start().ok()) std::abort();
    return s;
  }();
  return *sim;
}

dmk::RatEndpoint Endpoint() { return {"127.0.0.1", Server().port(), "admin"}; }

// Reads one frame by hand; false on any failure.
bool ReadOne(int fd, std::string* payload) {
  const absl::Time deadline = absl::Now() + absl::Seconds(8);
  unsigned char header[8];
  if (!dmk::readExact(fd, reinterpret_cast<char*>(header), 8, deadline).ok()) return false;
  payload->resize(dmk::frameLength(header) - 8);
  return dmk::readExact(fd, payload->data(), payload->size(), deadline).ok();
}

// The floor: one command frame out and one reply frame back on a logged-in
// socket, with no connection object, lock, guard or reply cleaning.
void BM_RawRoundTrip(benchmark::State& state, const char* command) {
  absl::StatusOr<int> fd = dmk::dialTcp("127.0.0.1", Server().port(), absl::Seconds(5));
  std::string payload;
  if (!fd.ok() || !ReadOne(*fd, &payload)) {
    state.SkipWithError("no challenge");
    return;
  }
  const std::string block = dmk::loginPacket(payload.substr(0, 32), "admin", kPassword);
  if (!dmk::writeAll(*fd, dmk::encodeFrame(block), absl::Now() + absl::Seconds(5)).ok() ||
      !ReadOne(*fd, &payload)) {
    state.SkipWithError("login failed");
    return;
  }
  const std::string frame = dmk::commandFrame(command);
  for (auto _ : state) {
    if (!dmk::writeAll(*fd, frame, absl::Now() + absl::Seconds(5)).ok() ||
        !ReadOne(*fd, &payload)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(payload.data());
  }
  close(*fd);
}
BENCHMARK_CAPTURE(BM_RawRoundTrip, gamestate, "GET GAMESTATE");
BENCHMARK_CAPTURE(BM_RawRoundTrip, player_list, "PLAYER LIST");

// A batch on a connection that stays open (the normal case after the first).
void BM_Batch(benchmark::State& state, std::vector<std::string> cmds) {
  dmk::ratConn conn;
  for (auto _ : state) {
    absl::StatusOr<std::vector<std::string>> answers = conn.doBatchAt(Endpoint(), kPassword, cmds);
    if (!answers.ok()) {
      state.SkipWithError("batch failed");
      break;
    }
    benchmark::DoNotOptimize(answers->data());
  }
  // Frames on the wire per batch: the guard is left out for a lone GET GAMESTATE.
  const bool lone_state = cmds.size() == 1 && cmds[0] == "GET GAMESTATE";
  state.counters["frames"] = static_cast<double>(cmds.size() + (lone_state ? 0 : 1));
}
BENCHMARK_CAPTURE(BM_Batch, gamestate_only, std::vector<std::string>{"GET GAMESTATE"});
BENCHMARK_CAPTURE(BM_Batch, player_list, std::vector<std::string>{"PLAYER LIST"});
BENCHMARK_CAPTURE(BM_Batch, refresh,
                  std::vector<std::string>{"GET GAMESTATE", "MISSION LIST", "PLAYER LIST",
                                           "GET GAMESETTINGS", "CHAT GET"});

// A batch that logs in first (the password changed, or the server dropped us).
void BM_BatchWithLogin(benchmark::State& state) {
  dmk::ratConn conn;
  for (auto _ : state) {
    conn.close();
    if (!conn.doBatchAt(Endpoint(), kPassword, {"PLAYER LIST"}).ok()) {
      state.SkipWithError("batch failed");
      break;
    }
  }
}
BENCHMARK(BM_BatchWithLogin);

// Parsing the refresh replies of the crowded server.
void BM_ParseRefresh(benchmark::State& state) {
  dmk::ratConn conn;
  absl::StatusOr<std::vector<std::string>> r = conn.doBatchAt(
      Endpoint(), kPassword,
      {"GET GAMESTATE", "MISSION LIST", "PLAYER LIST", "GET GAMESETTINGS", "CHAT GET"});
  if (!r.ok()) {
    state.SkipWithError("batch failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(dmk::gameStateWord((*r)[0]));
    benchmark::DoNotOptimize(dmk::parseMissions((*r)[1]));
    benchmark::DoNotOptimize(dmk::parsePlayers((*r)[2]));
    benchmark::DoNotOptimize(dmk::parseSettings((*r)[3]));
    benchmark::DoNotOptimize(dmk::parseChat((*r)[4]));
  }
}
BENCHMARK(BM_ParseRefresh);

}  // namespace

BENCHMARK_MAIN();
