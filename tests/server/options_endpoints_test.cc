/*
 * Tests the endpoints that read and save game options in game.cfg and NHQHeartbeat.ini, the
 * autostart switch, and the quit endpoint with its hooks. The fixture writes both files into a
 * temporary jo folder, points JODir at it and makes only processes whose command line names that
 * folder count as the running game. Changes are sent as {"changes": {...}} with keys prefixed
 * "cfg:" or "ini:". Tests check status codes, exact error texts, file contents and the activity
 * log.
 */
#include "server/options_endpoints.h"

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"
#include "server/activity_log.h"
#include "server/quit.h"
#include "testing/endpoint_call.h"
#include "testing/stand_in_game.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::CallEndpoint;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::Reply;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

class OptionsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    // CRLF line ends and a trailing comment let the tests check that saving keeps both.
    WriteTestFile(Game("game.cfg"),
                  "game_name = Old // shown in the lobby\r\nmpmaxplayers = 24\r\nmp_wind = 0\r\n");
    WriteTestFile(Game("NHQHeartbeat.ini"), "[Heartbeat]\nSendRate=32\n");
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = dir_.Sub("jo"); }).ok());
    // Only a game started from this test's folder counts as running.
    const std::string marker = dir_.Sub("jo");
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(testing::ProcText(pid, "cmdline"), marker); });
  }
  void TearDown() override {
    // Clearing the filter returns game detection to its default for other tests.
    SetGameProcessFilterForTesting(nullptr);
    ResetConfigForTesting();
    ClearLogForTesting();
  }
  std::string Game(const std::string& name) const { return dir_.Sub("jo/" + name); }

  static Reply Save(const Json& changes) {
    return CallEndpoint(saveOptionsEndpoint, Json{{"changes", changes}}.dump());
  }
  static std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    // Entries become "kind text", so the checks see ok or other kinds.
    for (const LogEntry& e : LogSnapshot()) out.push_back(e.Kind + " " + e.Text);
    return out;
  }
  // Gives "<missing>" when no option has the key.
  static std::string ValueOf(const Json& options, const std::string& key) {
    for (const Json& o : options) {
      if (o["key"] == key) return o["value"];
    }
    return "<missing>";
  }

  testing::TempDir dir_;
  testing::ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
};

TEST_F(OptionsEndpointTest, ReadsTheOptionsAndWhetherTheGameRuns) {
  Reply r = CallEndpoint(optionsEndpoint, "", "GET");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["running"], false);
  // Reading returns four options, the first being the server name with its group, label, kind and
  // 40-character limit.
  ASSERT_THAT(r.body["options"], SizeIs(4));
  EXPECT_EQ(r.body["options"][0].dump(),
            R"({"file":"cfg","group":"Server","key":"game_name","label":"Server name",)"
            R"("kind":"text","max":40,"value":"Old"})");

  std::filesystem::remove(Game("game.cfg"));
  r = CallEndpoint(optionsEndpoint, "", "GET");
  EXPECT_EQ(r.status, 500);
  // Without game.cfg the read fails with 500 and the file error after the prefix.
  EXPECT_THAT(r.error(), ::testing::StartsWith("cannot read game.cfg: "));
}

TEST_F(OptionsEndpointTest, TwoChangesAreLoggedWithTheirBackups) {
  Reply r = Save({{"cfg:game_name", " My Server "}, {"ini:SendRate", "64"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json({{"ok", true}}));
  const std::vector<std::string> log = LogTexts();
  ASSERT_THAT(log, SizeIs(1));
  // Two changes in two files give one log line listing one timestamped backup per file.
  EXPECT_THAT(log[0], MatchesRegex(R"(ok Saved 2 game setting\(s\)\. Backup: )"
                                   R"(game\.cfg\.[0-9]{8}-[0-9]{6}\.bak, )"
                                   R"(NHQHeartbeat\.ini\.[0-9]{8}-[0-9]{6}\.bak)"));
  // The name with a blank reads back whole; the comment stays.
  EXPECT_THAT(ReadTestFile(Game("game.cfg")),
              HasSubstr("game_name = \"My Server\" // shown in the lobby\r\n"));
  r = CallEndpoint(optionsEndpoint, "", "GET");
  EXPECT_EQ(ValueOf(r.body["options"], "game_name"), "My Server");
  EXPECT_EQ(ValueOf(r.body["options"], "SendRate"), "64");
}

TEST_F(OptionsEndpointTest, RefusedWhileTheGameRunsBeforeTheBodyIsRead) {
  testing::StandInGame game(dir_.Sub("jo"));
  game.Start();
  const std::string before = ReadTestFile(Game("game.cfg"));
  // Even a body that is not JSON gets 409, so the running check comes before parsing.
  for (const std::string body : {"{not json", R"({"changes": {"cfg:mpmaxplayers": "32"}})"}) {
    Reply r = CallEndpoint(saveOptionsEndpoint, body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "Stop the server first. The game overwrites game.cfg when it exits.");
  }
  EXPECT_EQ(ReadTestFile(Game("game.cfg")), before);
  EXPECT_EQ(CallEndpoint(optionsEndpoint, "", "GET").body["running"], true);
}

TEST_F(OptionsEndpointTest, BadRequestsAndInvalidValues) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A non-string value or an array of changes is invalid. An empty object or a missing "changes"
  // means no changes. A bad number fails with the option's label, and a key not offered here is
  // refused by name.
  const std::vector<Case> cases = {
      {"", "Invalid request"},
      {R"({"changes": {"cfg:mpmaxplayers": 32}})", "Invalid request"},
      {R"({"changes": []})", "Invalid request"},
      {R"({"changes": {}})", "no changes"},
      {R"({"other": 1})", "no changes"},
      {R"({"changes": {"cfg:mpmaxplayers": "-1"}})", "Max players: enter a whole number"},
      {R"({"changes": {"cfg:remote_admin_port": "1"}})",
       "cfg:remote_admin_port cannot be changed here"},
  };
  const std::string before = ReadTestFile(Game("game.cfg"));
  for (const Case& c : cases) {
    Reply r = CallEndpoint(saveOptionsEndpoint, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // No case wrote to game.cfg or logged anything.
  EXPECT_EQ(ReadTestFile(Game("game.cfg")), before);
  EXPECT_THAT(LogSnapshot(), SizeIs(0));
}

TEST_F(OptionsEndpointTest, AFileFailureIs500AndWhatWasWrittenIsLogged) {
  // The ini's temporary file cannot be made: a folder stands in its place.
  std::filesystem::create_directories(Game("NHQHeartbeat.ini.tmp"));
  // game.cfg is written before the ini, so when the ini's temporary file fails, the log names only
  // game.cfg's backup and game.cfg already has the new value.
  Reply r = Save({{"cfg:mpmaxplayers", "32"}, {"ini:SendRate", "64"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.error(), HasSubstr("NHQHeartbeat.ini.tmp"));
  const std::vector<std::string> log = LogTexts();
  ASSERT_THAT(log, SizeIs(1));
  EXPECT_THAT(log[0], MatchesRegex(R"(ok Saved 1 game setting\(s\)\. Backup: )"
                                   R"(game\.cfg\.[0-9]{8}-[0-9]{6}\.bak)"));
  EXPECT_THAT(ReadTestFile(Game("game.cfg")), HasSubstr("mpmaxplayers = 32\r\n"));

  // Nothing written: no log line.
  ClearLogForTesting();
  std::filesystem::remove(Game("NHQHeartbeat.ini.tmp"));
  std::filesystem::create_directories(Game("game.cfg.tmp"));
  r = Save({{"cfg:mpmaxplayers", "16"}, {"ini:SendRate", "125"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(LogSnapshot(), SizeIs(0));
  EXPECT_THAT(ReadTestFile(Game("NHQHeartbeat.ini")), HasSubstr("SendRate=32"));  // never reached
}

TEST_F(OptionsEndpointTest, Autostart) {
  // A string where a boolean is needed is refused.
  Reply r = CallEndpoint(autostartEndpoint, R"({"on": "yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Invalid request");
  r = CallEndpoint(autostartEndpoint, R"({"on": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(autostartEnabled());
  // A body with key "ON" also succeeds and leaves autostart off.
  r = CallEndpoint(autostartEndpoint, R"({"ON": false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(autostartEnabled());
}

TEST(QuitHookTest, HooksRunThenTheProgramEndsEvenWhenOneHangs) {
  ResetQuitForTesting();
  absl::Mutex mu;
  std::vector<std::string> events;
  int exit_status = -1;
  // The hanging hook holds its own copy of the shared pointer, so the notification lives as long
  // as the hook needs it.
  auto release = std::make_shared<absl::Notification>();
  SetExitForTesting([&](int status) {
    absl::MutexLock lock(&mu);
    events.push_back("exit");
    exit_status = status;
  });
  addQuitHook([&] {
    absl::MutexLock lock(&mu);
    events.push_back("save stats");
  });
  addQuitHook([release] { release->WaitForNotification(); });  // never ends by itself
  Reply r = CallEndpoint(quitEndpoint, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json({{"ok", true}}));
  {
    absl::MutexLock lock(&mu);
    // Checked right after the reply: the hooks have not run yet.
    EXPECT_TRUE(events.empty());  // the answer comes first
    auto exited = [&] {
      mu.AssertHeld();
      return exit_status >= 0;
    };
    // Waits up to 60 seconds for the exit call, which must come with status 0 after the first hook
    // even though the second never returns.
    ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(&exited), absl::Seconds(60)));
    EXPECT_EQ(exit_status, 0);
    EXPECT_THAT(events, ElementsAre("save stats", "exit"));
  }
  // Lets the hanging hook end before the quit state is reset.
  release->Notify();
  SetExitForTesting(nullptr);
  ResetQuitForTesting();
}

}  // namespace
}  // namespace dmk
