// Scenario tests of the bot poll against the Remote Admin simulator, driven
// through the simulator's control lines and the bot's own clock.
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "bot/bot.h"
#include "bot/bot_fixture.h"
#include "bot/stats.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "ratnet/rat_conn.h"
#include "testing/stand_in_game.h"

namespace dmk {
namespace {

using ::dmk::testing::BotTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The command text the bot is expected to send for one chat line.
std::string Chat(const std::string& text) { return "CHAT SEND " + text; }

TEST_F(BotTest, FirstPollIsSilentAndALaterJoinIsGreetedOnceWithOneVisit) {
  for (const char* name : {"Viper", "Ghost", "Hawk", "Raven", "Cobra"})
    Ctl(absl::StrCat("join ", name));
  // Players already present at the first poll are recorded without a welcome and are not counted
  // in players_tracked.
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(Info()["players_tracked"], 0);

  Ctl("join Falcon");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Welcome Falcon! Type !help in chat (T)")));
  // A second poll with Falcon still present neither greets again nor adds a visit.
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(Row("Falcon").Visits, 1);
  EXPECT_EQ(Row("Viper").Visits, 0);
  EXPECT_EQ(Info()["players_tracked"], 1);
}

TEST_F(BotTest, StreakLinesAtTheStepsPassed) {
  struct Case {
    int from, to;
    std::vector<int> steps;
  };
  // 8 to 12 passes step 10; 18 to 31 passes 20 and 30, giving two lines in one poll; 12 to 15
  // passes no step.
  const Case cases[] = {{8, 12, {10}}, {18, 31, {20, 30}}, {12, 15, {}}};
  Ctl("join Viper");
  Poll();
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrFormat("%d -> %d", c.from, c.to));
    Ctl("score Viper|0|1");  // a death: the streak starts again from here
    Poll();
    Ctl(absl::StrFormat("score Viper|%d|1", c.from));
    Poll();
    // Discards lines from reaching `from`, since climbing from 0 to 18 already passes 10.
    Sent();
    Ctl(absl::StrFormat("score Viper|%d|1", c.to));
    Poll();
    std::vector<std::string> want;
    for (int step : c.steps)
      want.push_back(Chat(absl::StrFormat("Viper is on a %d kill streak!", step)));
    EXPECT_THAT(Sent(), ElementsAreArray(want));
    Ctl("score Viper|0|0");  // scores reset: the next case starts from 0
    Poll();
  }
}

TEST_F(BotTest, StreakWithoutStatisticsAndAKillAndDeathInOnePoll) {
  SetBot([](BotConfig& b) { b.Stats = false; });
  Ctl("join Viper");
  Poll();
  Ctl("score Viper|9|0");
  Poll();
  Ctl("score Viper|11|1");  // a death and two kills: the streak is 2 now
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  // Statistics are off, yet streaks are still counted: 11 - 9 = 2 after the death.
  EXPECT_EQ(Info()["streaks"]["viper"], 2);
  // Eight more kills make the streak 10, so the step line goes out; players_tracked stays 0
  // because no statistics records are kept.
  Ctl("score Viper|19|1");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Viper is on a 10 kill streak!")));
  EXPECT_EQ(Info()["players_tracked"], 0);
}

TEST_F(BotTest, KillDropAtMapChangeResetsTheStreakButNotTheStatistics) {
  Ctl("join Viper");
  Poll();
  Ctl("score Viper|10|2");
  Poll();
  EXPECT_EQ(Info()["streaks"]["viper"], 10);
  Ctl("exec MISSION CYCLE");  // the simulator zeroes the scores at a new map
  Ctl("score Viper|3|0");
  Poll();
  // Kills fell from 10 to 3, which ends the streak, while the stored totals keep 10 kills and 2
  // deaths.
  EXPECT_EQ(Info()["streaks"]["viper"], 0);
  EXPECT_EQ(Row("Viper").Kills, 10);
  EXPECT_EQ(Row("Viper").Deaths, 2);
  // Counting goes on from the new numbers.
  Ctl("score Viper|5|0");
  Poll();
  // From 3 to 5 adds 2 kills: 10 + 2 = 12 in the totals and a streak of 2.
  EXPECT_EQ(Row("Viper").Kills, 12);
  EXPECT_EQ(Info()["streaks"]["viper"], 2);
}

TEST_F(BotTest, NewChatLinesAreFoundByTheOverlapOfTheWindows) {
  for (const char* name : {"Ann", "Ben", "Cid", "Dan"}) Ctl(absl::StrCat("join ", name));
  for (int i = 0; i < 30; ++i) Ctl(absl::StrFormat("say Dan|chatter %d", i));
  // The first poll only learns the window; the 30 chatter lines are not handed on.
  Poll();
  // The window moves by two lines: exactly the two are handed on.
  Ctl("say Ann|!help");
  Ctl("say Ben|!help");
  Poll();
  const std::string help = Chat("Commands: !rules !map !next !stats !top !rtv !vote map");
  EXPECT_THAT(Sent(), ElementsAre(help, help));
  // The bot's own answers come back and are ignored; an unchanged window
  // hands on nothing.
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  // A window sharing no line with the last one is handed on whole: the first
  // line of the new window is answered too.
  Ctl("say Cid|!help");
  for (int i = 0; i < 29; ++i) Ctl(absl::StrFormat("say Dan|later %d", i));
  // Cid's line is the oldest in the new window and is still answered.
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(help));
}

// The welcome text contains "!rules", so the greeting comes back in the chat window looking like a
// command. Poll moves the clock 4 s, and seconds - 4 more puts the next poll 119 or 120 s after
// the greeting.
TEST_F(BotTest, OwnLinesAreIgnoredFor120Seconds) {
  for (int seconds : {119, 120}) {
    SCOPED_TRACE(seconds);
    ResetBotForTesting();
    Ctl("exec CHAT SEND reset");
    SetBot([](BotConfig& b) { b.WelcomeText = "{name}: !rules"; });
    Poll();
    Ctl(absl::StrFormat("join Bob%d", seconds));
    Poll();  // greets Bob, which puts "Bob: !rules" into the chat window
    ASSERT_THAT(Sent(), ElementsAre(Chat(absl::StrFormat("Bob%d: !rules", seconds))));
    AdvanceBotClockForTesting(absl::Seconds(seconds - 4));
    Poll();
    // At 119 s the bot's own line is still ignored; at 120 s it is taken as a player's !rules and
    // answered with both rules lines.
    if (seconds == 119) {
      EXPECT_THAT(Sent(), IsEmpty());
    } else {
      EXPECT_THAT(Sent(), ElementsAre(Chat("Play as a team. No team killing."),
                                      Chat("Respect the admins and other players.")));
    }
  }
}

// Nine chat lines arrive in one poll, but only six chat sends go out, all answers to !help; the
// kick of P9, the ninth player joined, is still sent.
TEST_F(BotTest, SixChatLinesPerPollAndTheKickStillGoesOut) {
  SetBot([](BotConfig& b) {
    b.Filter = true;
    b.Words = {"darn"};
    b.FilterKick = 1;
  });
  for (int i = 1; i <= 9; ++i) Ctl(absl::StrFormat("join P%d", i));
  Poll();
  for (int i = 1; i <= 8; ++i) Ctl(absl::StrFormat("say P%d|!help", i));
  Ctl("say P9|oh darn");
  Poll();
  const std::vector<std::string> sent = Sent();
  ASSERT_THAT(sent, SizeIs(7));
  // rfind with position 0 is a starts-with check.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[i].rfind("CHAT SEND Commands:", 0), 0u) << sent[i];
  EXPECT_EQ(sent[6], "PLAYER PUNT 9");
}

// The configured word " DARN " matches "darnit" in the expectations, so spaces and case in the
// list do not matter. Bob and bOB are both present; the kick goes to PLAYER 2, bOB's slot, not to
// Bob.
TEST_F(BotTest, WordFilterWarnsTwiceThenKicksTheExactName) {
  SetBot([](BotConfig& b) {
    b.Filter = true;
    b.Words = {" DARN "};
    b.FilterKick = 3;
  });
  Ctl("join Bob");
  Ctl("join bOB");
  Poll();
  Ctl("say bOB|darnit");  // inside a longer word counts
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("bOB, watch your language (1/3)")));
  Ctl("say bOB|!help darn");  // a command with a filtered word: the filter only
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("bOB, watch your language (2/3)")));
  Ctl("say bOB|darn");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("bOB was kicked for bad language."), "PLAYER PUNT 2"));
  EXPECT_EQ(LogSnapshot().back().Text, "Bot kicked bOB for bad language");

  // With FilterKick 0 the warning has no count and no kick follows.
  SetBot([](BotConfig& b) { b.FilterKick = 0; });
  Ctl("say Bob|darn");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Bob, watch your language")));
}

// Five players need three votes. Ann's repeat within 3 s is ignored, and "!Rtv" counts like
// "!rtv", so Cid's vote passes it and MISSION CYCLE loads the next map.
TEST_F(BotTest, SkipVotePassesAtTheShare) {
  for (const char* name : {"Ann", "Ben", "Cid", "Dan", "Eve"}) Ctl(absl::StrCat("join ", name));
  Poll();
  Ctl("say Ann|!rtv");
  Ctl("say Ann|!RTV");  // within Ann's 3 seconds: ignored
  Ctl("say Ben|!rtv");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Ann wants a new map (1/3). Type !rtv"),
                                  Chat("Ben wants a new map (2/3). Type !rtv")));
  Ctl("say Cid|!Rtv");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Vote passed. Loading the next map..."), "MISSION CYCLE"));
  EXPECT_EQ(LogSnapshot().back().Text, "Bot: map vote passed (3 of 5 players), next map loading");
  EXPECT_EQ(sim_->CurrentMission(), "Shadow_Valley.bms");
}

// Four players need three votes, counted for each map separately. Bare !vote gets the usage line
// and an unmatched name gets its own reply. The passing vote sends MISSION SETNEXT with 3 for
// Desert Crossing.
TEST_F(BotTest, MapVotePassesAndNextNamesTheVotedMap) {
  for (const char* name : {"Ann", "Ben", "Cid", "Dan"}) Ctl(absl::StrCat("join ", name));
  Poll();
  Ctl("say Ann|!next");
  Ctl("say Ben|!vote");
  Ctl("say Cid|!vote nowhere");
  Ctl("say Dan|!vote desert");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Next map: Shadow Valley"),
                                  Chat("Type !vote and part of a map name, e.g. !vote bunker"),
                                  Chat("No map in the rotation matches nowhere"),
                                  Chat("Dan votes for Desert Crossing (1/3)")));
  Ctl("say Ann|!vote Desert");
  Ctl("say Ben|!vote shadow");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Ann votes for Desert Crossing (2/3)"),
                                  Chat("Ben votes for Shadow Valley (1/3)")));
  Ctl("say Cid|!vote CROSSING");
  Poll();
  EXPECT_THAT(Sent(),
              ElementsAre(Chat("Vote passed. Next map: Desert Crossing"), "MISSION SETNEXT 3"));
  EXPECT_EQ(LogSnapshot().back().Text, "Bot: players voted Desert Crossing as the next map");
  Ctl("say Dan|!next");
  Ctl("say Ann|!map");
  Poll();
  EXPECT_THAT(Sent(),
              ElementsAre(Chat("Next map: Desert Crossing"), Chat("Now playing: VrK CQB TR")));
  // A new map ends the vote: !next names the map after the current one again.
  Ctl("exec MISSION CYCLE");
  Poll();
  Ctl("say Ben|!next");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Next map: Harbour Assault")));
}

TEST_F(BotTest, OneCommandPerPlayerEveryThreeSeconds) {
  Ctl("join Ann");
  Poll();
  const std::string help = Chat("Commands: !rules !map !next !stats !top !rtv !vote map");
  Ctl("say Ann|!help");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(help));
  // Poll() moved the clock 4 s; go back so the next line comes 2 s later.
  AdvanceBotClockForTesting(absl::Seconds(-2));
  // Two seconds after the accepted !help this is dropped, and the dropped line does not restart
  // the wait: the next one is measured from the accepted command.
  Ctl("say Ann|!help again");
  Poll();
  EXPECT_THAT(Sent(), IsEmpty());
  AdvanceBotClockForTesting(absl::Seconds(-3));  // 3 s after the accepted one
  Ctl("say Ann|!HELP");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(help));
}

TEST_F(BotTest, StatsAndTopCommands) {
  for (const char* name : {"Ann", "Ben"}) Ctl(absl::StrCat("join ", name));
  Poll();
  Ctl("score Ann|7|2");
  Ctl("score Ben|5|0");
  Poll();
  Ctl("say Ann|!stats");
  Ctl("say Ben|!stats");
  Poll();
  // K/D is 7 / 2 = 3.5; with no deaths Ben's ratio shows his kills, 5.0.
  EXPECT_THAT(Sent(), ElementsAre(Chat("Ann: 7 kills, 2 deaths, K/D 3.5"),
                                  Chat("Ben: 5 kills, 0 deaths, K/D 5.0")));
  AdvanceBotClockForTesting(absl::Seconds(4));
  Ctl("say Ann|!top");
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Top kills: Ann 7, Ben 5")));
}

TEST_F(BotTest, NamesDifferingInCaseShareOneRecordAndCountOnce) {
  Ctl("join Bob");
  Ctl("join bOB");
  Poll();
  Ctl("score Bob|2|0");
  for (int i = 0; i < 4; ++i) Poll();
  // Bob and bOB share one record, found under any case of the name; the stored Name is "Bob".
  EXPECT_EQ(Row("bob").Kills, 2);
  EXPECT_EQ(Row("bob").Name, "Bob");
  EXPECT_EQ(Info()["players_tracked"], 1);
  EXPECT_EQ(Info()["streaks"], (Json{{"bob", 2}}));
  Ctl("score Bob|12|0");
  Poll();
  // The second poll shows the 10-step line is sent once, not again while the streak stays above
  // it.
  Poll();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Bob is on a 10 kill streak!")));
}

class BotWithoutChatTest : public BotTest {
 protected:
  // With these rights the test expects no CHAT GET and no sends, while joins, kills and streaks
  // are still recorded.
  std::string Rights() const override { return "7F"; }
};

TEST_F(BotWithoutChatTest, CountsButNeitherReadsNorWritesChat) {
  Ctl("join Ann");
  Poll();
  Ctl("join Ben");
  Ctl("score Ann|12|1");
  Ctl("say Ann|!help");
  Poll();
  EXPECT_THAT(sim_->ReceivedTexts(), Not(Contains("CHAT GET")));
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(Row("Ben").Visits, 1);
  EXPECT_EQ(Row("Ann").Kills, 12);
  EXPECT_EQ(Info()["streaks"]["ann"], 12);
}

TEST_F(BotTest, HostileNamesAndChatStaySafe) {
  const std::string names[] = {
      "Bob\"quote",          "{name}",         "Ctl\x01\x7fName",
      std::string(200, 'x'), "Bad\xff\xfeUtf", "<b>&amp;</b>",
  };
  SetBot([](BotConfig& b) {
    b.WelcomeText = "Hi {name} {name}";
    b.Filter = true;
    b.Words = {"darn"};
  });
  // A poll with nobody present, so every later join counts as new and is greeted.
  Poll();
  for (const std::string& n : names) Ctl("join " + n);
  Poll();
  std::vector<std::string> sent = Sent();
  ASSERT_THAT(sent, SizeIs(6));
  // sent[1] greets the player named "{name}"; the inserted name is not expanded a second time.
  EXPECT_EQ(sent[1], Chat("Hi {name} {name}"));  // a name is not expanded again
  // The two control bytes each become a space in the greeting.
  EXPECT_EQ(sent[2], Chat("Hi Ctl  Name Ctl  Name"));
  for (const std::string& c : sent) {
    EXPECT_EQ(c.find('\n'), std::string::npos);
    // No line carries a newline, and each stays within the length bound the test sets.
    EXPECT_LE(c.size(), std::string("CHAT SEND ").size() + 59 * 4);
  }
  for (const std::string& n : names) Ctl("say " + n + "|darn \x02 !help");
  Poll();
  sent = Sent();
  // Each line holds the filtered word and a command; only the filter answers, as in the
  // word-filter test, so six lines go out.
  EXPECT_THAT(sent, SizeIs(6));
  for (const std::string& c : sent) EXPECT_EQ(c.rfind("CHAT SEND ", 0), 0u) << c;
  // The statistics file and the state document stay valid JSON.
  ASSERT_TRUE(saveStatsIfChanged().ok());
  absl::StatusOr<Json> file = ParseJson(testing::ReadTestFile(statsPath()));
  ASSERT_TRUE(file.ok()) << file.status();
  // One statistics entry for each of the six names, with the file still valid JSON.
  EXPECT_EQ(file->size(), 6u);
  absl::StatusOr<Json> doc = ParseJson(EncodeJson(Info()));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["players_tracked"], 6);
  EXPECT_EQ((*doc)["streaks"].size(), 6u);
}

// The loop's decisions need a game process: a stand-in runs for these.
class BotLoopTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    std::filesystem::create_directories(dir_.Sub("game"));
    game_ = std::make_unique<testing::StandInGame>(dir_.Sub("game"));
  }
  void TearDown() override {
    game_.reset();
    BotTest::TearDown();
  }
  void Tick() {
    botLoopTick();
    ASSERT_TRUE(WaitForBotSendsForTesting(absl::Seconds(60)));
    AdvanceBotClockForTesting(absl::Seconds(4));
  }
  std::unique_ptr<testing::StandInGame> game_;
};

TEST_F(BotLoopTest, RefusedLoginPausesPollsFor60Seconds) {
  game_->Start();
  Ctl("refuse on");
  Tick();
  // A refused login sets the bot's error and leaves hostedValue at 0.
  EXPECT_EQ(Info()["error"], std::string(LoginRefusedError().message()));
  EXPECT_EQ(hostedValue(), 0);  // a refused login does not mark the server unreachable
  sim_->ClearReceived();
  Ctl("refuse off");
  // Tick had moved the clock 4 s, so +55 is 59 s; the next tick sends nothing and does not log in
  // again.
  AdvanceBotClockForTesting(absl::Seconds(55));  // 59 s after the refusal
  Tick();
  EXPECT_THAT(sim_->ReceivedTexts(), IsEmpty());
  EXPECT_EQ(sim_->LoginFailures(), 1);
  // Tick added 4 s to 59 and -3 gives 60 s, when polling resumes, the error clears and hostedValue
  // becomes 1.
  AdvanceBotClockForTesting(absl::Seconds(-3));  // 60 s after it
  Tick();
  EXPECT_THAT(sim_->ReceivedTexts(), Contains("PLAYER LIST"));
  EXPECT_EQ(Info()["error"], "");
  EXPECT_EQ(hostedValue(), 1);
}

TEST_F(BotLoopTest, NoPollsWithoutTheGameAndAfterItStopsTheFirstPollIsSilent) {
  Ctl("join Ann");
  Tick();  // the game is not running
  EXPECT_THAT(sim_->ReceivedTexts(), IsEmpty());
  // Without a running game the tick sends nothing and last_poll stays 0.
  EXPECT_EQ(Info()["last_poll"], 0);
  game_->Start();
  Tick();
  Ctl("join Ben");
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Chat("Welcome Ben! Type !help in chat (T)")));
  game_.reset();  // the game process ends
  std::filesystem::create_directories(dir_.Sub("game2"));
  game_ = std::make_unique<testing::StandInGame>(dir_.Sub("game2"));
  Tick();
  EXPECT_EQ(Info()["streaks"], Json::object());
  // A new start: the first poll records Cid silently.
  game_->Start();
  Ctl("join Cid");
  Tick();
  EXPECT_THAT(Sent(), IsEmpty());
  // Streaks now cover Ann, Ben and Cid again.
  EXPECT_EQ(Info()["streaks"].size(), 3u);
}

TEST_F(BotLoopTest, ChatSaidWhileTheBotWasOffIsNotReplayed) {
  game_->Start();
  Ctl("join Ann");
  Ctl("join Ben");
  Tick();
  Sent();
  SetBot([](BotConfig& b) {
    b = BotConfig();
    b.Stats = false;  // every feature off
  });
  Tick();
  // With every feature off the tick does not even list players.
  EXPECT_THAT(sim_->ReceivedTexts(), Not(Contains("PLAYER LIST")));
  Ctl("say Ann|!help");
  SetBot([](BotConfig& b) { b.Commands = true; });
  Tick();
  // Ann's !help was said while the bot was off; the first tick after Commands is turned on learns
  // the window without answering it.
  EXPECT_THAT(Sent(), IsEmpty());
  Ctl("say Ben|!help");
  Tick();
  // Only Ben's later line is answered, and the help text names fewer commands than with every
  // feature on.
  EXPECT_THAT(Sent(), ElementsAre(Chat("Commands: !rules !map !next !stats !top")));
}

}  // namespace
}  // namespace dmk
