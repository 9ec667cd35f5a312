/*
 * Tests the repeated-message messenger. DMK_MSG_MINUTE sets the length of one interval minute, and
 * ParseMsgMinute reads it; messengerTick is then driven against a game-server simulator from
 * GameServerTest. The fixture sets the minute to one second and the interval to 2, so a round
 * falls due two seconds after the clock starts. Tests pass explicit tick times relative to t0_,
 * wait for the worker, and count the CHAT SEND commands the simulator received. ScriptedChatTest
 * queues chat jobs directly with scripted simulator replies to check the log, and NoChatRightsTest
 * repeats this with rights 7F.
 */
#include "messages/messenger.h"

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "messages/msg_info.h"
#include "platform_linux/monotonic_clock.h"
#include "testing/game_server_fixture.h"

namespace dmk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(MsgMinuteTest, ParsesPositiveSecondsOnly) {
  struct Case {
    std::string text;
    std::optional<absl::Duration> want;
  };
  const std::vector<Case> cases = {
      {"1", absl::Seconds(1)},
      {"0.5", absl::Milliseconds(500)},
      {"2.5", absl::Milliseconds(2500)},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e-12", std::nullopt},  // less than a nanosecond
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMsgMinute(c.text), c.want) << c.text;
}

TEST(MsgMinuteTest, EnvironmentSetsTheMinute) {
  {
    testing::ScopedEnv env("DMK_MSG_MINUTE", "0.25");
    ReloadMsgMinuteForTesting();
    EXPECT_EQ(msgMinute(), absl::Milliseconds(250));
    // Worked example: roundInterval(n) is max(n, 1) minutes, so 0 gives 250 ms and 4 × 250 ms
    // gives 1 s.
    EXPECT_EQ(roundInterval(0), absl::Milliseconds(250));  // below 1 counts as 1
    EXPECT_EQ(roundInterval(4), absl::Seconds(1));
  }
  {
    testing::ScopedEnv env("DMK_MSG_MINUTE", "-1");
    ReloadMsgMinuteForTesting();
    // An invalid value falls back to 60 s.
    EXPECT_EQ(msgMinute(), absl::Seconds(60));
  }
  // Reloading after the scoped variables are gone restores the minute for later tests.
  ReloadMsgMinuteForTesting();
}

// The messenger against the simulator: the minute is one second, the
// interval two minutes, and the test hands the messenger its wake-up times.
class MessengerTest : public testing::GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    // minute_ is a member constructed before SetUp runs, so this reload reads the value 1.
    ReloadMsgMinuteForTesting();
    ResetMessengerForTesting();
    installChatJob();
    ASSERT_TRUE(updateConf([](Config& c) {
                  c.SetupDone = true;
                  c.MsgEnabled = true;
                  c.MsgInterval = 2;
                  c.Messages = {"first", "second"};
                }).ok());
  }
  void TearDown() override {
    GameServerTest::TearDown();
    ReloadMsgMinuteForTesting();
  }

  // One messenger wake-up `s` seconds after t0, then waits for the worker.
  void TickAt(double s) {
    // messengerTick takes the time as an argument, so no test waits in real time.
    messengerTick(t0_ + absl::Seconds(s));
    WaitIdle();
  }

  int Rounds() { return CountReceived("CHAT SEND first"); }

  testing::ScopedEnv minute_{"DMK_MSG_MINUTE", "1"};
  const absl::Time t0_ = MonotonicNow();
};

TEST_F(MessengerTest, RoundsWhileTheGameRunsAndRemoteAdminAnswers) {
  // Tick at 0 while the game is stopped; next is 0 while the clock is unset.
  TickAt(0);  // game not running: nothing, and the clock stays unset
  EXPECT_FALSE(lastRound().has_value());
  EXPECT_EQ(msgInfo()["next"], 0);

  StartGame();
  // The first tick while the game runs only records the time; no round is sent.
  TickAt(10);  // starts the clock
  EXPECT_EQ(Rounds(), 0);
  EXPECT_EQ(lastRound(), t0_ + absl::Seconds(10));
  // Shown as a date: about 12 s from now on the wall clock.
  EXPECT_NEAR(msgInfo()["next"].get<int64_t>(), absl::ToUnixSeconds(absl::Now()) + 12, 1);
  TickAt(11);
  EXPECT_EQ(Rounds(), 0);
  TickAt(12);
  // The round falls due at 12 = 10 + 2 minutes × 1 s, and it sends both messages in order.
  EXPECT_EQ(Rounds(), 1);
  EXPECT_EQ(CountReceived("CHAT SEND second"), 1);
  EXPECT_THAT(LogTexts(), Contains("ok Repeated messages sent (2)"));

  // Remote Admin not answering: no round, but the clock moves on.
  setHostState(-1);
  TickAt(14);
  EXPECT_EQ(Rounds(), 1);
  EXPECT_EQ(lastRound(), t0_ + absl::Seconds(14));
  setHostState(1);
  TickAt(15);
  // The next round is due at 16, not at 15.
  EXPECT_EQ(Rounds(), 1);  // skipped round not made up
  TickAt(16);
  EXPECT_EQ(Rounds(), 2);

  // Switched off, or setup not done: nothing, the clock stays.
  ASSERT_TRUE(updateConf([](Config& c) { c.MsgEnabled = false; }).ok());
  // With messages off, the tick at 30 sends nothing, the clock stays at 16 and next reads 0.
  TickAt(30);
  EXPECT_EQ(Rounds(), 2);
  EXPECT_EQ(lastRound(), t0_ + absl::Seconds(16));
  EXPECT_EQ(msgInfo()["next"], 0);
}

TEST_F(MessengerTest, AfterStopAndNewStartTheFirstRoundIsOneIntervalLater) {
  StartGame();
  TickAt(0);
  TickAt(2);
  ASSERT_EQ(Rounds(), 1);

  StopGame();
  // The stop job runs with DMK_FAKE_STOP set to /bin/true, and stopping clears the clock.
  testing::ScopedEnv stop("DMK_FAKE_STOP", "/bin/true");
  Queue("stop", Json::object());
  WaitIdle();
  EXPECT_FALSE(lastRound().has_value());
  TickAt(100);  // not running: clock stays unset
  EXPECT_FALSE(lastRound().has_value());

  StartGame();
  // The tick at 200 starts the clock again, so the first round after the restart comes at 202.
  TickAt(200);
  TickAt(201);
  EXPECT_EQ(Rounds(), 1);
  TickAt(202);
  EXPECT_EQ(Rounds(), 2);
}

TEST_F(MessengerTest, NoRoundWithoutAPasswordForTheUser) {
  // RATUser names no account, so there is no password and no round, yet the clock still advances
  // to 2.
  ASSERT_TRUE(updateConf([](Config& c) { c.RATUser = "nobody"; }).ok());
  StartGame();
  TickAt(0);
  TickAt(2);
  EXPECT_EQ(Rounds(), 0);
  EXPECT_EQ(lastRound(), t0_ + absl::Seconds(2));
}

// The guard's own answer, then the scripted answers of a batch.
class ScriptedChatTest : public MessengerTest {
 protected:
  void Script(const std::vector<std::string>& replies) {
    // The first scripted reply repeats the simulator's real GAMESTATE answer, so the replies that
    // follow line up with the chat commands.
    sim_->ScriptRawReply(ratsim::Frame(sim_->Execute("GET GAMESTATE")));
    for (const std::string& r : replies) sim_->ScriptRawReply(ratsim::Frame(r));
  }
  std::vector<std::string> Run(const std::string& name, const Json& args) {
    ClearLogForTesting();
    // Run clears the log first, so it returns only this job's entries.
    enqueue(name, testing::kGamePassword, args);
    WaitIdle();
    return LogTexts();
  }
};

TEST_F(ScriptedChatTest, ARoundSucceedsWhenOneMessageIsSent) {
  ASSERT_TRUE(updateConf([](Config& c) { c.Messages = {"a", "b", "c"}; }).ok());
  // The first message fails, the second succeeds and the third gets no answer; one sent message is
  // enough for the round to count as a success.
  Script({"ERROR - no", "OK - Chat sent", ""});
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}), ElementsAre("ok Repeated messages sent (1)"));
}

TEST_F(ScriptedChatTest, RoundErrorsAreLoggedOncePerChange) {
  const std::string fail =
      "err Repeated messages failed: nothing sent (ERROR - Access denied). Does the Remote "
      "Admin user have FF rights?";
  Script({"ERROR - Access denied", "ERROR - Access denied"});
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}), ElementsAre(fail));
  Script({"ERROR - Access denied", "ERROR - Access denied"});
  // The identical error is not logged a second time.
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}), IsEmpty());  // same error: quiet
  // This run has no script, so the simulator answers normally and both messages are sent.
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}), ElementsAre("ok Repeated messages sent (2)"));
  Script({"", ""});
  // "(no answer)" differs from the previous error, so it is logged again.
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}),
              ElementsAre("err Repeated messages failed: nothing sent ((no answer)). Does the "
                          "Remote Admin user have FF rights?"));
  // With no messages a round sends nothing and logs nothing.
  ASSERT_TRUE(updateConf([](Config& c) { c.Messages.clear(); }).ok());
  sim_->ClearReceived();
  // With no messages, the round sends no command and writes no log entry.
  EXPECT_THAT(Run("chatround", Json{{"auto", true}}), IsEmpty());
  EXPECT_THAT(ActionCommands(), IsEmpty());
}

TEST_F(ScriptedChatTest, ChatLineShowsInTheStateAtOnce) {
  setChatLines({"Bob: hi"});
  EXPECT_THAT(Run("chat", Json{{"text", "hello all"}}), ElementsAre("ok Message sent: hello all"));
  // A sent chat appears in the chat lines at once, as "[Admin] text".
  EXPECT_THAT(chatLines(), ElementsAre("Bob: hi", "[Admin] hello all"));
  EXPECT_THAT(ActionCommands(), Contains("CHAT SEND hello all"));

  Script({""});
  EXPECT_THAT(Run("chat", Json{{"text", "again"}}),
              ElementsAre("err Send message failed: message not sent ((no answer)). Does the "
                          "Remote Admin user have FF rights in admin.cfg?"));
  // A failed send adds no line.
  EXPECT_THAT(chatLines(), Not(Contains("[Admin] again")));
}

class NoChatRightsTest : public ScriptedChatTest {
 protected:
  // Rights 7F lack the FF bits, so the simulator refuses the chat.
  std::string Rights() const override { return "7F"; }
};

TEST_F(NoChatRightsTest, ChatWithoutRightsNamesTheServersAnswer) {
  const std::vector<std::string> log = Run("chat", Json{{"text", "hi"}});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::StartsWith("err Send message failed: message not sent (ERROR"));
  EXPECT_THAT(log[0],
              ::testing::EndsWith("). Does the Remote Admin user have FF rights in admin.cfg?"));
  EXPECT_EQ(msgInfo()["chat_ok"], false);
  EXPECT_EQ(msgInfo()["rights"], "7F");
}

}  // namespace
}  // namespace dmk
