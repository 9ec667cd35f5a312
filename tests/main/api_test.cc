// End-to-end: the real program, started as a user would start it, with the
// Remote Admin simulator standing in for the game server (its process counts
// as the running game), driven over HTTP the way the page drives it.

#include <memory>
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
#include "testing/sim_control.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "Secret123";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = home_.Sub("jo");
    rat_port_ = testing::FreePort();
    control_port_ = testing::FreePort();
    web_port_ = testing::FreePort();
    WriteTestFile(game_ + "/JointOps.exe", "MZ");
    WriteTestFile(
        game_ + "/game.cfg",
        absl::StrFormat("// server\r\nmax_players = 32\r\nremote_admin_port = %d\r\n", rat_port_));
    WriteTestFile(game_ + "/admin.cfg", absl::StrFormat("Admin\t%s\tFF\r\n", kPassword));
    WriteTestFile(game_ + "/Alpha_Base.bms", "map");
    WriteTestFile(game_ + "/Bravo.bms", "map");
    WriteTestFile(data_.Sub("config.json"), absl::StrFormat("{\"web_port\": %d}", web_port_));
    sim_ = std::make_unique<ChildProcess>(
        DMK_RATSIM_BINARY,
        std::vector<std::string>{absl::StrFormat("--port=%d", rat_port_),
                                 absl::StrFormat("--control_port=%d", control_port_),
                                 "--admin_cfg=" + game_ + "/admin.cfg", "--as_jointops",
                                 "--life=false", "--players=4", "--maps=6"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(sim_->ReadLine(absl::Seconds(20)).has_value());
    dmk_ = std::make_unique<ChildProcess>(
        DMK_BINARY, std::vector<std::string>{"--background"},
        std::map<std::string, std::string>{{"DMK_DATA", data_.path()},
                                           {"HOME", home_.path()},
                                           {"DISPLAY", testing::kUnset},
                                           {"DMK_RAT_SPEED", "0.01"},
                                           {"DMK_FAKE_START", "true"},
                                           {"DMK_FAKE_STOP", "true"},
                                           {"DMK_GH_API", "http://127.0.0.1:9"}});
    std::optional<std::string> line = dmk_->ReadLine(absl::Seconds(20));
    ASSERT_EQ(line, absl::StrFormat("Dunmark listening on 127.0.0.1:%d", web_port_));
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
  void SetupAndLogin() {
    Json saved = CallJson("POST", "/api/setup/save",
                          Json{{"dir", game_},
                               {"rat_host", "127.0.0.1"},
                               {"rat_user", "Admin"},
                               {"web_port", web_port_}}
                              .dump());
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
    std::string all = testing::SimControl(control_port_, "received", /*multi_line=*/true);
    for (absl::string_view l : absl::StrSplit(all, '\n')) lines.emplace_back(l);
    return lines;
  }

  TempDir home_;
  TempDir data_;
  std::string game_;
  int rat_port_ = 0, control_port_ = 0, web_port_ = 0;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> dmk_;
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

  Json check = CallJson("POST", "/api/setup/check", Json{{"dir", "\"" + game_ + "\""}}.dump());
  EXPECT_EQ(check["dir"], game_);
  EXPECT_EQ(check["info"]["port"], rat_port_);
  EXPECT_EQ(check["info"]["users"], Json::array({"admin"}));
  EXPECT_EQ(check["running"], true);
  Json bad_port =
      CallJson("POST", "/api/setup/save",
               Json{{"dir", game_}, {"rat_host", "127.0.0.1"}, {"web_port", 80}}.dump(), 400);
  EXPECT_EQ(bad_port["error"],
            "Web page port: choose a number between 1024 and 65535 (default 8787).");

  SetupAndLogin();
  Config stored;
  ASSERT_TRUE(DecodeConfigText(ReadTestFile(data_.Sub("config.json")), &stored));
  EXPECT_TRUE(stored.SetupDone);
  EXPECT_EQ(stored.RATUser, "admin");
  EXPECT_EQ(stored.RATPort, rat_port_);
  // The password is in no file of the data folder.
  EXPECT_THAT(ReadTestFile(data_.Sub("config.json")), Not(HasSubstr(kPassword)));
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
  Json saved = CallJson(
      "POST", "/api/setup/save",
      Json{{"dir", game_}, {"rat_host", "127.0.0.1"}, {"rat_user", "admin"}, {"web_port", new_port}}
          .dump());
  EXPECT_EQ(saved["restart"], true);
  EXPECT_EQ(saved["web_port"], new_port);
  // The serve loop closes the old listener and binds the new port.
  EXPECT_EQ(dmk_->ReadLine(absl::Seconds(20)),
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
