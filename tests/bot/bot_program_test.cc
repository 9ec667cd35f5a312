// The bot inside the real program, started as a user would start it, with the
// simulator process standing in for the game server: the bot member of the
// state document, and the statistics saved when the program is told to end.
#include <signal.h>

#include <string>

#include "absl/time/clock.h"
#include "config/json_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/http_client.h"
#include "testing/eventually.h"
#include "testing/running_program.h"
#include "testing/sim_control.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::testing::HasSubstr;

constexpr char kPassword[] = "Secret123";

class BotProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RunningProgramOptions options;
    options.password = kPassword;
    options.game_cfg = false;
    options.control_port = true;
    options.simulator_flags = {"--players=1", "--chat_lines=0"};
    ASSERT_TRUE(program_.Start(options)) << program_.failure();
  }

  Json Bot() {
    ClientRequest req;
    req.port = program_.web_port();
    req.target = "/api/state";
    req.headers.Add("Cookie", "dmk=" + program_.cookie());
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

  testing::RunningProgram program_;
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
      ASSERT_EQ(kill(program_.pid(), SIGTERM), 0);
      return;
    }
    ClientRequest quit;
    quit.method = "POST";
    quit.port = program_.web_port();
    quit.target = "/api/quit";
    quit.headers.Add("X-DMK", "1");
    quit.headers.Add("Cookie", "dmk=" + program_.cookie());
    absl::StatusOr<ClientResponse> r = HttpFetch(quit, absl::Seconds(30));
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_EQ(r->status, 200) << r->body;
  }
};

TEST_P(BotOrderlyEndTest, StatisticsOfTheLastSecondsAreSaved) {
  ASSERT_TRUE(BotUntil([](const Json& b) { return b["streaks"].contains("viper"); }));
  ASSERT_THAT(testing::SimControl(program_.control_port(), "score Viper|1|0"), HasSubstr("ok"));
  ASSERT_TRUE(BotUntil([](const Json& b) { return TopKills(b, 1); }));
  // The first change is saved at once; the next one would wait 30 seconds.
  ASSERT_THAT(ReadTestFile(program_.data_dir() + "/stats.json"), HasSubstr("\"kills\": 1"));
  ASSERT_THAT(testing::SimControl(program_.control_port(), "score Viper|4|0"), HasSubstr("ok"));
  ASSERT_TRUE(BotUntil([](const Json& b) { return TopKills(b, 4); }));
  End();
  EXPECT_EQ(program_.program().Wait(absl::Seconds(60)), GetParam().exit_status);
  EXPECT_THAT(ReadTestFile(program_.data_dir() + "/stats.json"), HasSubstr("\"kills\": 4"));
  EXPECT_FALSE(testing::FileExists(program_.data_dir() + "/stats.json.tmp"));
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
  ASSERT_EQ(kill(program_.pid(), SIGINT), 0);
  EXPECT_EQ(program_.program().Wait(absl::Seconds(60)), 128 + SIGINT);
  EXPECT_FALSE(testing::FileExists(program_.data_dir() + "/stats.json"));
}

}  // namespace
}  // namespace dmk
