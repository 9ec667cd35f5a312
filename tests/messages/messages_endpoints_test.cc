#include "messages/messages_endpoints.h"

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "messages/msg_info.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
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
using ::testing::SizeIs;

class MessagesEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    // Clearing the clock lets a test observe whether saving starts it.
    setLastRound(std::nullopt);
    WriteTestFile(dir_.Sub("jo/admin.cfg"), "// accounts\r\nadmin\tsecret\t7F\r\n");
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = dir_.Sub("jo");
                  c.SetupDone = true;
                }).ok());
    // Only a game started from this test's folder counts as running.
    const std::string marker = dir_.Sub("jo");
    // The filter reads each candidate pid's cmdline through ProcText and accepts it only if it
    // contains the jo path.
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(testing::ProcText(pid, "cmdline"), marker); });
  }
  void TearDown() override {
    SetGameProcessFilterForTesting(nullptr);
    ResetConfigForTesting();
    ClearLogForTesting();
    setLastRound(std::nullopt);
  }

  // Save serialises a JSON body; other tests pass raw text to CallEndpoint so they can send
  // malformed bodies.
  static Reply Save(const Json& body) { return CallEndpoint(messagesEndpoint, body.dump()); }

  static std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    // Each entry is flattened to "kind text", for example "ok Repeated messages on: ...".
    for (const LogEntry& e : LogSnapshot()) out.push_back(e.Kind + " " + e.Text);
    return out;
  }

  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("jo"))) {
      std::string name = e.path().filename().string();
      if (absl::StartsWith(name, "admin.cfg.") && absl::EndsWith(name, ".bak")) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_;
  // data_ follows dir_, so dir_ exists before its data subpath is taken.
  testing::ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
};

TEST_F(MessagesEndpointTest, ChecksInOrderAndStoresNothingOnFailure) {
  const std::vector<std::string> eleven(11, "hello");
  struct Case {
    std::string body;
    std::string error;
  };
  // The order of the cases shows the order of the checks: interval 0 together with eleven messages
  // reports the interval, so the interval is checked before the count; a missing interval also
  // counts as out of range.
  const std::vector<Case> cases = {
      {"", "Invalid request"},
      {"[1]", "Invalid request"},
      {R"({"enabled": "yes", "interval": 5, "messages": []})", "Invalid request"},
      {R"({"enabled": true, "interval": 5, "messages": [1]})", "Invalid request"},
      {Json{{"enabled", true}, {"interval", 0}, {"messages", eleven}}.dump(),
       "Choose an interval between 1 and 120 minutes"},
      {Json{{"enabled", true}, {"interval", 121}, {"messages", {"a"}}}.dump(),
       "Choose an interval between 1 and 120 minutes"},
      {R"({"enabled": true, "messages": ["a"]})", "Choose an interval between 1 and 120 minutes"},
      {Json{{"enabled", true}, {"interval", 5}, {"messages", eleven}}.dump(),
       "At most 10 messages"},
  };
  // A snapshot of the config is taken so the test can prove that no failed case stored anything.
  const Config before = getConf();
  for (const Case& c : cases) {
    Reply r = CallEndpoint(messagesEndpoint, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(getConf(), before);
  EXPECT_THAT(LogSnapshot(), SizeIs(0));
}

TEST_F(MessagesEndpointTest, CleansDropsBlanksAndCuts) {
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back("line " + std::to_string(i));
  lines.insert(lines.begin() + 2, "   ");
  lines.push_back("\t\x01\x02");
  lines[0] = std::string(70, 'x');
  Reply r = Save({{"enabled", true}, {"interval", 7}, {"messages", lines}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json({{"ok", true}}));
  const Config c = getConf();
  ASSERT_THAT(c.Messages, SizeIs(9));
  // The 70-character first message is cut to 59 characters.
  EXPECT_EQ(c.Messages[0], std::string(59, 'x'));
  EXPECT_EQ(c.Messages[1], "line 1");
  EXPECT_EQ(c.Messages[2], "line 2");
  EXPECT_TRUE(c.MsgEnabled);
  EXPECT_EQ(c.MsgInterval, 7);
  EXPECT_THAT(LogTexts(), ElementsAre("ok Repeated messages on: 9 messages, every 7 min"));

  ClearLogForTesting();
  r = Save({{"enabled", true}, {"interval", 3}, {"messages", {"one"}}});
  ASSERT_EQ(r.status, 200);
  // With a single message the log uses the singular word "message".
  EXPECT_THAT(LogTexts(), ElementsAre("ok Repeated messages on: 1 message, every 3 min"));
}

TEST_F(MessagesEndpointTest, AllBlankIsStoredAsOff) {
  // Every entry is blank, control-only or empty, so nothing survives and the save is stored as off
  // even though enabled was true.
  Reply r = Save({{"enabled", true}, {"interval", 5}, {"messages", {" ", "\x07", ""}}});
  ASSERT_EQ(r.status, 200);
  const Config c = getConf();
  EXPECT_FALSE(c.MsgEnabled);
  EXPECT_TRUE(c.Messages.empty());
  EXPECT_THAT(LogTexts(), ElementsAre("ok Repeated messages off: 0 messages, every 5 min"));
  const Json info = msgInfo();
  // With no messages stored, msgInfo reports messages as null rather than an empty list.
  EXPECT_TRUE(info["messages"].is_null());
  EXPECT_EQ(info["enabled"], false);
  // Saving as off does not start the clock.
  EXPECT_FALSE(lastRound().has_value());
}

TEST_F(MessagesEndpointTest, SwitchingOnStartsTheClockAndEditsKeepIt) {
  const absl::Time before = MonotonicNow();
  ASSERT_EQ(Save({{"enabled", true}, {"interval", 5}, {"messages", {"a"}}}).status, 200);
  ASSERT_TRUE(lastRound().has_value());
  const absl::Time started = *lastRound();
  EXPECT_GE(started, before);
  const Json info = msgInfo();
  // next is Unix seconds one interval after now (5 minutes at the default minute), allowing 1 s of
  // slack.
  EXPECT_NEAR(info["next"].get<int64_t>(), absl::ToUnixSeconds(absl::Now() + absl::Minutes(5)), 1);
  EXPECT_EQ(info["messages"], Json({"a"}));
  EXPECT_EQ(info["user"], "admin");
  EXPECT_EQ(info["rights"], "7F");
  // 7F lacks the FF bits, so chat_ok is false.
  EXPECT_EQ(info["chat_ok"], false);

  // Moving the clock back one hour makes a kept clock distinguishable from a restarted one.
  setLastRound(started - absl::Hours(1));
  ASSERT_EQ(Save({{"enabled", true}, {"interval", 9}, {"messages", {"b"}}}).status, 200);
  // A save while already on keeps the clock, even when the interval changes.
  EXPECT_EQ(lastRound(), started - absl::Hours(1));
}

TEST_F(MessagesEndpointTest, StoredIntervalBelowOneShowsAsOne) {
  ASSERT_TRUE(updateConf([](Config& c) { c.MsgInterval = 0; }).ok());
  EXPECT_EQ(msgInfo()["interval"], 1);
}

TEST_F(MessagesEndpointTest, ChatRightsGrantFFWithABackup) {
  // The body is empty here; the later "{ignored" call shows that this endpoint does not parse it.
  Reply r = CallEndpoint(chatRightsEndpoint, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["message"], "Chat allowed: admin now has FF rights in admin.cfg");
  EXPECT_THAT(ReadTestFile(dir_.Sub("jo/admin.cfg")), ::testing::HasSubstr("admin\tsecret\tFF"));
  ASSERT_THAT(Backups(), SizeIs(1));
  // The single backup holds the original file with rights 7F.
  EXPECT_EQ(ReadTestFile(dir_.Sub("jo/") + Backups()[0]), "// accounts\r\nadmin\tsecret\t7F\r\n");
  EXPECT_THAT(LogTexts(), ElementsAre("ok Chat allowed: admin now has FF rights in admin.cfg"));
  EXPECT_EQ(msgInfo()["chat_ok"], true);
}

TEST_F(MessagesEndpointTest, ChatRightsWhileTheGameRunsAskForARestart) {
  testing::StandInGame game(dir_.Sub("jo"));
  game.Start();
  Reply r = CallEndpoint(chatRightsEndpoint, "{ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["message"],
            "Chat allowed: admin now has FF rights in admin.cfg. Restart the server to use it");
}

TEST_F(MessagesEndpointTest, ChatRightsForAnUnknownUser) {
  // The configured user is absent from admin.cfg, so the endpoint returns 500 and writes no backup
  // or log entry.
  ASSERT_TRUE(updateConf([](Config& c) { c.RATUser = "nobody"; }).ok());
  Reply r = CallEndpoint(chatRightsEndpoint, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "user nobody was not found in admin.cfg");
  EXPECT_THAT(Backups(), SizeIs(0));
  EXPECT_THAT(LogSnapshot(), SizeIs(0));
}

}  // namespace
}  // namespace dmk
