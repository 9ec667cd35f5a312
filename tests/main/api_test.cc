// End-to-end: the real program, started as a user would start it, with the
// Remote Admin simulator standing in for the game server (its process counts
// as the running game), driven over HTTP the way the page drives it.

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "config/json_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/http_client.h"
#include "testing/child_process.h"
#include "testing/running_program.h"
#include "testing/sim_control.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::dmk::testing::WriteTestFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "Secret123";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RunningProgramOptions options;
    options.rat_user = "Admin";
    options.password = kPassword;
    options.setup_done = false;
    options.game_cfg_head = "// server\r\nmax_players = 32\r\n";
    options.control_port = true;
    options.simulator_flags = {"--players=4", "--maps=6"};
    options.env = {{"DMK_RAT_SPEED", "0.01"},
                   {"DMK_FAKE_START", "true"},
                   {"DMK_FAKE_STOP", "true"},
                   {"DMK_GH_API", "http://127.0.0.1:9"}};
    options.log_in = false;
    WriteTestFile(program_.game_dir() + "/Alpha_Base.bms", "map");
    WriteTestFile(program_.game_dir() + "/Bravo.bms", "map");
    ASSERT_TRUE(program_.Start(options)) << program_.failure();
    web_port_ = program_.web_port();
  }

  ClientResponse Call(const std::string& method, const std::string& path,
                      const std::string& body = "", bool xdmk = true) {
    ClientRequest req;
    req.method = method;
    req.port = web_port_;
    req.target = path;
    req.body = body;
    if (method == "POST" && xdmk) req.headers.Add("X-DMK", "1");
    if (!cookie_.empty()) req.headers.Add("Cookie", "dmk=" + cookie_);
    absl::StatusOr<ClientResponse> resp = HttpFetch(req, absl::Seconds(30));
    EXPECT_TRUE(resp.ok()) << resp.status();
    return resp.ok() ? *resp : ClientResponse{};
  }
  Json CallJson(const std::string& method, const std::string& path, const std::string& body = "",
                int want_status = 200) {
    ClientResponse r = Call(method, path, body);
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    absl::StatusOr<Json> j = ParseJson(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }
  // A setup save body: this game folder, the simulator on loopback, `user`
  // and the page port `port`.
  std::string SetupBody(const std::string& user, int port) const {
    return Json{{"dir", program_.game_dir()},
                {"rat_host", "127.0.0.1"},
                {"rat_user", user},
                {"web_port", port}}
        .dump();
  }
  void SetupAndLogin() {
    // The user as typed in another letter case is stored as admin.cfg has it.
    Json saved = CallJson("POST", "/api/setup/save", SetupBody("Admin", web_port_));
    EXPECT_EQ(saved, Json::parse(absl::StrFormat(R"({"ok":true,"restart":false,"web_port":%d})",
                                                 web_port_)));
    ClientResponse login = Call("POST", "/api/login", Json{{"password", kPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    std::string set = login.headers.Get("Set-Cookie").value_or("");
    ASSERT_TRUE(RE2::PartialMatch(set, "^dmk=([A-Za-z0-9_-]{43});", &cookie_)) << set;
  }
  // Polls the state document until `done` holds for it.
  Json WaitForState(const std::function<bool(const Json&)>& done) {
    Json s;
    absl::Time deadline = absl::Now() + absl::Seconds(60);
    while (absl::Now() < deadline) {
      s = CallJson("GET", "/api/state");
      if (done(s)) return s;
      absl::SleepFor(absl::Milliseconds(100));
    }
    ADD_FAILURE() << "state never reached: " << s.dump();
    return s;
  }
  std::vector<std::string> Received() {
    std::vector<std::string> lines;
    std::string all = testing::SimControl(program_.control_port(), "received", /*multi_line=*/true);
    for (absl::string_view l : absl::StrSplit(all, '\n')) lines.emplace_back(l);
    return lines;
  }

  testing::RunningProgram program_;
  int web_port_ = 0;  // where the calls go; moves when the setup changes it
  std::string cookie_;
};

TEST_F(ApiTest, FirstRunSetupLoginStateActionsAndLogout) {
  // Before setup: the reduced document, and no login.
  EXPECT_EQ(Call("GET", "/api/state").body,
            "{\"setup_done\":false,\"version\":\"1.0.0-beta.1\",\"local\":true,\"os\":\"linux\","
            "\"authed\":false}\n");
  EXPECT_EQ(Call("POST", "/api/login", R"({"password": "x"})").status, 409);
  // The guard: a POST without X-DMK never reaches the endpoint.
  ClientResponse no_header = Call("POST", "/api/setup/save", "{}", /*xdmk=*/false);
  EXPECT_EQ(no_header.status, 403);
  EXPECT_EQ(no_header.body, "Forbidden\n");

  Json check =
      CallJson("POST", "/api/setup/check", Json{{"dir", "\"" + program_.game_dir() + "\""}}.dump());
  EXPECT_EQ(check["dir"], program_.game_dir());
  EXPECT_EQ(check["info"]["port"], program_.rat_port());
  EXPECT_EQ(check["info"]["users"], Json::array({"admin"}));
  EXPECT_EQ(check["running"], true);
  Json bad_port = CallJson(
      "POST", "/api/setup/save",
      Json{{"dir", program_.game_dir()}, {"rat_host", "127.0.0.1"}, {"web_port", 80}}.dump(), 400);
  EXPECT_EQ(bad_port["error"],
            "Web page port: choose a number between 1024 and 65535 (default 8787).");

  SetupAndLogin();
  Config stored;
  ASSERT_TRUE(DecodeConfigText(ReadTestFile(program_.data_dir() + "/config.json"), &stored));
  EXPECT_TRUE(stored.SetupDone);
  EXPECT_EQ(stored.RATUser, "admin");
  EXPECT_EQ(stored.RATPort, program_.rat_port());
  // The password is in no file of the data folder.
  EXPECT_THAT(ReadTestFile(program_.data_dir() + "/config.json"), Not(HasSubstr(kPassword)));
  // After setup, the setup endpoints need a session.
  std::string kept = cookie_;
  cookie_.clear();
  EXPECT_EQ(Call("GET", "/api/setup/scan").status, 401);
  EXPECT_EQ(CallJson("POST", "/api/login", R"({"password": "wrong"})", 401)["error"],
            "Wrong password. Use the Remote Admin password from admin.cfg.");
  cookie_ = kept;

  // The login queued a refresh because the game runs: the state fills in.
  Json state = WaitForState(
      [](const Json& s) { return s.value("hosted", 0) == 1 && s["state"]["players"].is_array(); });
  EXPECT_EQ(state["authed"], true);
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["conf"]["rat_user"], "admin");
  EXPECT_EQ(state["conf"]["web_port"], web_port_);
  EXPECT_EQ(state["presets"], Json::array());
  EXPECT_EQ(state["setkeys"].size(), 23u);
  EXPECT_EQ(state["state"]["missions"].size(), 6u);
  ASSERT_FALSE(state["state"]["players"].empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"setup_done", "version", "local", "os", "authed",
                                            "running", "state", "hosted", "job", "log", "setkeys",
                                            "heartbeat", "msg", "presets", "bot", "chat", "conf"}));
  EXPECT_EQ(state["heartbeat"]["url"], "https://github.com/Novahq-net");
  EXPECT_EQ(state["heartbeat"]["installed"], "");
  EXPECT_EQ(state["msg"]["user"], "admin");

  // An action goes through the queue to the game server and into the log.
  int64_t victim = state["state"]["players"][0]["index"].get<int64_t>();
  EXPECT_EQ(
      Call("POST", "/api/action", Json{{"action", "punt"}, {"args", {{"index", victim}}}}.dump())
          .body,
      "{\"ok\":true}\n");
  WaitForState([](const Json& s) {
    for (const Json& e : s["log"]) {
      if (e["kind"] == "ok" && absl::StrContains(e["text"].get<std::string>(), "Kicked")) {
        return true;
      }
    }
    return false;
  });
  EXPECT_THAT(Received(), Contains(absl::StrFormat("PLAYER PUNT %d", victim)));
  // A validation error answers at once and queues nothing.
  EXPECT_EQ(CallJson("POST", "/api/action", R"({"action": "nosuch"})", 400).contains("error"),
            true);
  // Arguments nested 90,000 deep (180 KB, inside the body limit) are refused, and the
  // program goes on serving.
  const std::string deep =
      R"({"action": "refresh", "args": )" + std::string(90000, '[') + std::string(90000, ']') + "}";
  EXPECT_EQ(CallJson("POST", "/api/action", deep, 400)["error"], "Invalid request");
  EXPECT_EQ(Call("GET", "/api/ping").status, 200);

  // Logout ends the session; the second logout is refused.
  EXPECT_EQ(Call("POST", "/api/logout").status, 200);
  EXPECT_EQ(Call("POST", "/api/logout").status, 401);
  EXPECT_EQ(CallJson("GET", "/api/state")["authed"], false);
}

TEST_F(ApiTest, SetupPortChangeRebindsTheListener) {
  SetupAndLogin();
  int new_port = testing::FreePort();
  Json saved = CallJson("POST", "/api/setup/save", SetupBody("admin", new_port));
  EXPECT_EQ(saved["restart"], true);
  EXPECT_EQ(saved["web_port"], new_port);
  // The serve loop closes the old listener and binds the new port.
  EXPECT_EQ(program_.program().ReadLine(absl::Seconds(20)),
            absl::StrFormat("Dunmark listening on 127.0.0.1:%d", new_port));
  int old_port = web_port_;
  web_port_ = new_port;
  // The session survives the restart of the listener.
  EXPECT_EQ(CallJson("GET", "/api/state")["authed"], true);
  ClientRequest old;
  old.port = old_port;
  old.target = "/api/ping";
  EXPECT_FALSE(HttpFetch(old, absl::Seconds(5)).ok());
}

}  // namespace
}  // namespace dmk
