// The bot inside the real program, started as a user would start it, with the
// simulator process standing in for the game server: the bot member of the
// state document, and the statistics saved when the program is told to end.
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "config/json_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/http_client.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/sim_control.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::HasSubstr;

constexpr char kPassword[] = "Secret123";

class BotProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string game = home_.Sub("jo");
    const int rat_port = testing::FreePort();
    control_port_ = testing::FreePort();
    web_port_ = testing::FreePort();
    WriteTestFile(game + "/JointOps.exe", "MZ");
    WriteTestFile(game + "/admin.cfg", absl::StrFormat("admin\t%s\tFF\r\n", kPassword));
    WriteTestFile(home_.Sub("data/config.json"), Json{{"jo_dir", game},
                                                      {"rat_port", rat_port},
                                                      {"rat_user", "admin"},
                                                      {"web_port", web_port_},
                                                      {"setup_done", true}}
                                                     .dump());
    sim_ = std::make_unique<ChildProcess>(
        DMK_RATSIM_BINARY,
        std::vector<std::string>{absl::StrFormat("--port=%d", rat_port),
                                 absl::StrFormat("--control_port=%d", control_port_),
                                 "--admin_cfg=" + game + "/admin.cfg", "--as_jointops",
                                 "--life=false", "--players=1", "--chat_lines=0"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(sim_->ReadLine(absl::Seconds(20)).has_value());
    dmk_ = std::make_unique<ChildProcess>(
        DMK_BINARY, std::vector<std::string>{"--background"},
        std::map<std::string, std::string>{
            {"DMK_DATA", home_.Sub("data")}, {"HOME", home_.path()}, {"DISPLAY", testing::kUnset}});
    ASSERT_TRUE(dmk_->ReadLine(absl::Seconds(20)).has_value());
    ClientRequest login;
    login.method = "POST";
    login.port = web_port_;
    login.target = "/api/login";
    login.headers.Add("X-DMK", "1");
    login.body = absl::StrCat(R"({"password": ")", kPassword, "\"}");
    absl::StatusOr<ClientResponse> r = HttpFetch(login, absl::Seconds(30));
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_TRUE(
        RE2::PartialMatch(r->headers.Get("Set-Cookie").value_or(""), "^dmk=([^;]+);", &cookie_));
  }

  Json Bot() {
    ClientRequest req;
    req.port = web_port_;
    req.target = "/api/state";
    req.headers.Add("Cookie", "dmk=" + cookie_);
    absl::StatusOr<ClientResponse> r = HttpFetch(req, absl::Seconds(30));
    if (!r.ok()) return Json();
    absl::StatusOr<Json> doc = ParseJson(r->body);
    return doc.ok() && doc->contains("bot") ? (*doc)["bot"] : Json();
  }

  // Waits (generously) until the bot summary satisfies `done`.
  template <typename F>
  bool BotUntil(F done) {
    return testing::Eventually(
        [&] {
          const Json bot = Bot();
          return !bot.is_null() && done(bot);
        },
        absl::Seconds(120), absl::Milliseconds(200));
  }

  static bool TopKills(const Json& bot, int kills) {
    return bot["top"].is_array() && !bot["top"].empty() && bot["top"][0]["kills"] == kills;
  }

  TempDir home_;
  int control_port_ = 0;
  int web_port_ = 0;
  std::string cookie_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> dmk_;
};

// The ways a user ends the program in order: a service stop and the page's
// "Quit Dunmark".
struct OrderlyEnd {
  const char* name;
  bool by_quit_request;  // POST /api/quit, else SIGTERM
  int exit_status;
};

class BotOrderlyEndTest : public BotProgramTest, public ::testing::WithParamInterface<OrderlyEnd> {
 protected:
  void End() {
    if (!GetParam().by_quit_request) {
      ASSERT_EQ(kill(dmk_->pid(), SIGTERM), 0);
      return;
    }
    ClientRequest quit;
    quit.method = "POST";
    quit.port = web_port_;
    quit.target = "/api/quit";
    quit.headers.Add("X-DMK", "1");
    quit.headers.Add("Cookie", "dmk=" + cookie_);
    absl::StatusOr<ClientResponse> r = HttpFetch(quit, absl::Seconds(30));
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_EQ(r->status, 200) << r->body;
  }
};

TEST_P(BotOrderlyEndTest, StatisticsOfTheLastSecondsAreSaved) {
  ASSERT_TRUE(BotUntil([](const Json& b) { return b["streaks"].contains("viper"); }));
  ASSERT_THAT(testing::SimControl(control_port_, "score Viper|1|0"), HasSubstr("ok"));
  ASSERT_TRUE(BotUntil([](const Json& b) { return TopKills(b, 1); }));
  // The first change is saved at once; the next one would wait 30 seconds.
  ASSERT_THAT(ReadTestFile(home_.Sub("data/stats.json")), HasSubstr("\"kills\": 1"));
  ASSERT_THAT(testing::SimControl(control_port_, "score Viper|4|0"), HasSubstr("ok"));
  ASSERT_TRUE(BotUntil([](const Json& b) { return TopKills(b, 4); }));
  End();
  EXPECT_EQ(dmk_->Wait(absl::Seconds(60)), GetParam().exit_status);
  EXPECT_THAT(ReadTestFile(home_.Sub("data/stats.json")), HasSubstr("\"kills\": 4"));
  EXPECT_FALSE(testing::FileExists(home_.Sub("data/stats.json.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Ends, BotOrderlyEndTest,
                         ::testing::Values(OrderlyEnd{"sigterm", false, 128 + SIGTERM},
                                           OrderlyEnd{"quit_request", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BotProgramTest, SigintEndsTheProgramWithoutChanges) {
  ASSERT_TRUE(BotUntil([](const Json& b) { return b["last_poll"] != 0 && b["error"] == ""; }));
  const Json bot = Bot();
  EXPECT_EQ(bot["players_tracked"], 0);
  EXPECT_EQ(bot["active"], true);
  ASSERT_EQ(kill(dmk_->pid(), SIGINT), 0);
  EXPECT_EQ(dmk_->Wait(absl::Seconds(60)), 128 + SIGINT);
  EXPECT_FALSE(testing::FileExists(home_.Sub("data/stats.json")));
}

}  // namespace
}  // namespace dmk
