// The state document against the ping on the same server in one run: the
// real program, logged in, with the simulator as a crowded running game
// server (64 players, 40 maps, 30 chat lines). Reports the median (p50) of
// single requests on one kept-alive connection.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "config/json_util.h"
#include "re2/re2.h"
#include "server/http_client.h"
#include "testing/child_process.h"
#include "testing/keep_alive.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::KeepAlive;
using ::dmk::testing::TempDir;

// One program and one simulator for every benchmark of this run.
struct Server {
  TempDir home;
  int web_port = 0;
  std::string cookie;
  std::unique_ptr<ChildProcess> sim;
  std::unique_ptr<ChildProcess> dmk;
  bool ok = false;

  Server() {
    std::string game = home.Sub("jo");
    int rat_port = testing::FreePort();
    web_port = testing::FreePort();
    testing::WriteTestFile(game + "/JointOps.exe", "MZ");
    testing::WriteTestFile(game + "/game.cfg",
                           absl::StrFormat("remote_admin_port = %d\r\n", rat_port));
    testing::WriteTestFile(game + "/admin.cfg", "admin\tBenchPass1\tFF\r\n");
    testing::WriteTestFile(home.Sub("data/config.json"), Json{{"jo_dir", game},
                                                              {"rat_port", rat_port},
                                                              {"rat_user", "admin"},
                                                              {"web_port", web_port},
                                                              {"setup_done", true}}
                                                             .dump());
    sim = std::make_unique<ChildProcess>(
        DMK_RATSIM_BINARY,
        std::vector<std::string>{absl::StrFormat("--port=%d", rat_port),
                                 "--admin_cfg=" + game + "/admin.cfg", "--as_jointops", "--large",
                                 "--life=false"},
        std::map<std::string, std::string>{});
    if (!sim->ReadLine(absl::Seconds(20)).has_value()) return;
    dmk = std::make_unique<ChildProcess>(
        DMK_BINARY, std::vector<std::string>{"--background"},
        std::map<std::string, std::string>{{"DMK_DATA", home.Sub("data")},
                                           {"HOME", home.path()},
                                           {"DISPLAY", testing::kUnset},
                                           {"DMK_GH_API", "http://127.0.0.1:9"}});
    if (!dmk->ReadLine(absl::Seconds(20)).has_value()) return;
    ClientRequest login;
    login.method = "POST";
    login.port = web_port;
    login.target = "/api/login";
    login.headers.Add("X-DMK", "1");
    login.body = R"({"password": "BenchPass1"})";
    absl::StatusOr<ClientResponse> r = HttpFetch(login, absl::Seconds(10));
    if (!r.ok() ||
        !RE2::PartialMatch(r->headers.Get("Set-Cookie").value_or(""), "^dmk=([^;]+);", &cookie)) {
      return;
    }
    // Wait until the refresh after the login has filled the live state.
    KeepAlive conn(web_port);
    for (int i = 0; i < 300; ++i) {
      if (conn.Get("/api/state", "Cookie: dmk=" + cookie + "\r\n") &&
          conn.last_body().find("\"hosted\":1") != std::string::npos &&
          conn.last_body().find("\"players\":[") != std::string::npos) {
        ok = true;
        return;
      }
      absl::SleepFor(absl::Milliseconds(100));
    }
  }
};

// Destroyed at exit, which ends the program and the simulator.
Server& TheServer() {
  static Server s;
  return s;
}

void RunRequests(benchmark::State& state, const std::string& path, bool with_cookie) {
  Server& server = TheServer();
  if (!server.ok) {
    state.SkipWithError("server did not come up");
    return;
  }
  KeepAlive conn(server.web_port);
  std::string headers = with_cookie ? "Cookie: dmk=" + server.cookie + "\r\n" : "";
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!conn.Get(path, headers)) {
      state.SkipWithError("request failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    bytes = conn.last_body().size();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Ping(benchmark::State& state) { RunRequests(state, "/api/ping", false); }
void BM_StateLoggedIn(benchmark::State& state) { RunRequests(state, "/api/state", true); }

BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StateLoggedIn)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
