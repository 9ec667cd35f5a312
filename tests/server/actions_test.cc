#include "server/actions.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/game_server_fixture.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

// --- Checking the arguments ---------------------------------------------------

struct ValidateCase {
  std::string name;
  // The raw arguments as they would arrive from the request body, before any cleaning.
  Json args;
  std::string error;  // empty: accepted
  Json cleaned;       // the cleaned arguments when accepted
};

TEST(ValidateActionTest, RulesErrorsAndCleanedArguments) {
  const std::string a70(70, 'a');
  const std::string a60(60, 'a');
  const std::string w50(50, 'w');
  const std::string w40(40, 'w');
  // Weapon rules take index -1 (every weapon) or 0 to 999. Their value is upper-cased and their
  // label is capped at 40 characters. Setting keys are matched case-sensitively, so "friendlyfire"
  // is refused like Password.
  const std::vector<ValidateCase> cases = {
      // No arguments kept.
      {"refresh", {{"index", 3}, {"x", "y"}}, "", Json::object()},
      {"cycle", Json::object(), "", Json::object()},
      {"start", {{"label", "x"}}, "", Json::object()},
      {"stop", Json::object(), "", Json::object()},
      // Index actions.
      {"punt",
       {{"index", 12.9}, {"label", "Bob"}, {"extra", 1}},
       "",
       {{"index", 12}, {"label", "Bob"}}},
      {"ban", {{"index", 0}}, "", {{"index", 0}, {"label", ""}}},
      {"kill", {{"index", 9999}, {"label", 5}}, "", {{"index", 9999}, {"label", ""}}},
      {"punt", {{"index", 10000}}, "invalid number", nullptr},
      {"punt", {{"index", -1}}, "invalid number", nullptr},
      {"punt", {{"index", -0.5}, {"label", "x"}}, "", {{"index", 0}, {"label", "x"}}},
      {"punt", {{"index", "3"}}, "invalid number", nullptr},
      {"punt", {{"index", true}}, "invalid number", nullptr},
      {"punt", Json::object(), "invalid number", nullptr},
      {"swapteam", {{"index", 1e300}}, "invalid number", nullptr},
      {"setnext",
       {{"index", 2}, {"label", "R\xc3\xa9sum\xc3\xa9 \"A\"/B;C"}},
       "",
       {{"index", 2}, {"label", "Rsum ABC"}}},
      {"remove",
       {{"index", 2}, {"label", "[TAG] Map_1 (v2)! -x."}},
       "",
       {{"index", 2}, {"label", "[TAG] Map_1 (v2)! -x."}}},
      {"playnow", {{"index", 2}, {"label", a70}}, "", {{"index", 2}, {"label", a60}}},
      {"zeroscore",
       {{"index", 2}, {"label", "tab\there"}},
       "",
       {{"index", 2}, {"label", "tabhere"}}},
      // Warnings.
      {"warn",
       {{"index", 1}, {"label", "Bob"}},
       "",
       {{"index", 1}, {"label", "Bob"}, {"text", "this is a warning from the admin."}}},
      {"warn",
       {{"index", 1}, {"label", "Bob"}, {"text", "  stop\tthat "}},
       "",
       {{"index", 1}, {"label", "Bob"}, {"text", "stop that"}}},
      {"warn", {{"label", "Bob"}}, "invalid number", nullptr},
      // Live settings.
      {"set", {{"key", "FriendlyFire"}, {"value", "true"}}, "value must be 0 or 1", nullptr},
      {"set",
       {{"key", "FriendlyFire"}, {"value", " 1 "}},
       "",
       {{"key", "FriendlyFire"}, {"value", "1"}}},
      {"set", {{"key", "FriendlyFire"}, {"value", 1}}, "value must be 0 or 1", nullptr},
      {"set", {{"key", "KillLimit"}, {"value", "100000"}}, "value must be a whole number", nullptr},
      {"set", {{"key", "KillLimit"}, {"value", "-5"}}, "value must be a whole number", nullptr},
      {"set",
       {{"key", "KillLimit"}, {"value", "99999"}},
       "",
       {{"key", "KillLimit"}, {"value", "99999"}}},
      {"set",
       {{"key", "KillLimit"}, {"value", "5 ; MISSION CYCLE"}},
       "value must be a whole number",
       nullptr},
      {"set",
       {{"key", "VotePercent"}, {"value", "0.66"}},
       "",
       {{"key", "VotePercent"}, {"value", "0.66"}}},
      {"set",
       {{"key", "VotePercent"}, {"value", "100"}},
       "",
       {{"key", "VotePercent"}, {"value", "100"}}},
      {"set",
       {{"key", "VotePercent"}, {"value", "0.12345"}},
       "value must be a number, for example 0.66",
       nullptr},
      {"set",
       {{"key", "VotePercent"}, {"value", "1000"}},
       "value must be a number, for example 0.66",
       nullptr},
      {"set",
       {{"key", "Password"}, {"value", "1"}},
       "this setting cannot be changed through RAT",
       nullptr},
      {"set",
       {{"key", "friendlyfire"}, {"value", "1"}},
       "this setting cannot be changed through RAT",
       nullptr},
      // Fill.
      {"fill", {{"shuffle", true}}, "", {{"shuffle", true}}},
      {"fill", {{"shuffle", "yes"}}, "", {{"shuffle", false}}},
      {"fill", Json::object(), "", {{"shuffle", false}}},
      // Chat.
      {"chat", {{"text", " \t "}}, "type a message first", nullptr},
      {"chat", Json::object(), "type a message first", nullptr},
      {"chat", {{"text", " hello\nall "}}, "", {{"text", "hello all"}}},
      // Weapon rules.
      {"weaponset",
       {{"index", -1}, {"value", "armory"}},
       "",
       {{"index", -1}, {"value", "ARMORY"}, {"label", ""}}},
      {"weaponset",
       {{"index", -1.0}, {"value", "Never"}, {"label", w50}},
       "",
       {{"index", -1}, {"value", "NEVER"}, {"label", w40}}},
      // Only an explicit -1 means every weapon.
      {"weaponset", {{"value", "NEVER"}}, "invalid weapon setting", nullptr},
      {"weaponset", {{"index", "2"}, {"value", "NEVER"}}, "invalid weapon setting", nullptr},
      {"weaponset", {{"index", nullptr}, {"value", "NEVER"}}, "invalid weapon setting", nullptr},
      {"weaponset",
       {{"index", 999}, {"value", "ALWAYS"}},
       "",
       {{"index", 999}, {"value", "ALWAYS"}, {"label", ""}}},
      {"weaponset", {{"index", 1000}, {"value", "ALWAYS"}}, "invalid weapon setting", nullptr},
      {"weaponset", {{"index", -2}, {"value", "ALWAYS"}}, "invalid weapon setting", nullptr},
      {"weaponset", {{"index", 1}, {"value", "armoury"}}, "invalid weapon setting", nullptr},
      // Names.
      {"chatround", Json::object(), "unknown action", nullptr},
      {"dance", Json::object(), "unknown action", nullptr},
      {"Refresh", Json::object(), "unknown action", nullptr},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    absl::StatusOr<Json> got = validateAction(c.name, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status();
      // Comparing dumps checks key names, values and value types together, so 12 and 12.0 would
      // differ.
      EXPECT_EQ(got->dump(), c.cleaned.dump());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

// The table maps each setting name to its kind: 23 names in total, 11 bool, 11 int and 1 float.
TEST(SettableSettingsTest, KindsOfTheTable) {
  const auto& table = settableKinds();
  EXPECT_THAT(table, SizeIs(23));
  std::map<std::string, int> kinds;
  // Counts how many settings use each kind.
  for (const auto& [name, kind] : table) ++kinds[kind];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"bool", 11}, {"float", 1}, {"int", 11}}));
  EXPECT_EQ(table.at("VotePercent"), "float");
  EXPECT_EQ(table.at("ChangeTeam"), "bool");
  EXPECT_EQ(table.at("KOTHLimit"), "int");
}

// ParseSpeedFactor accepts only positive finite numbers, tolerating leading spaces. speedFactor
// falls back to 1 when the variable is invalid or unset.
TEST(SpeedFactorTest, OnlyPositiveFiniteNumbersCount) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0.5", 0.5},          {"2", 2.0},
      {" 0.25", 0.25},       {"0", std::nullopt},
      {"-1", std::nullopt},  {"fast", std::nullopt},
      {"", std::nullopt},    {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSpeedFactor(c.text), c.want) << c.text;

  {
    testing::ScopedEnv env("DMK_RAT_SPEED", "0.01");
    // The variable is reread only on reload, so each environment change is followed by one.
    ReloadSpeedFactorForTesting();
    EXPECT_DOUBLE_EQ(speedFactor(), 0.01);
  }
  {
    testing::ScopedEnv env("DMK_RAT_SPEED", "-3");
    ReloadSpeedFactorForTesting();
    EXPECT_DOUBLE_EQ(speedFactor(), 1);
  }
  // Passing nullptr unsets the variable, which checks the default of 1.
  testing::ScopedEnv env("DMK_RAT_SPEED", nullptr);
  ReloadSpeedFactorForTesting();
  EXPECT_DOUBLE_EQ(speedFactor(), 1);
}

// Shuffles a three-element list 600 times, checking that no entry is lost or duplicated and
// collecting the orders seen.
TEST(SecureShuffleTest, KeepsTheEntriesAndReachesEveryOrder) {
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 600; ++i) {
    std::vector<std::string> v = {"a", "b", "c"};
    ASSERT_TRUE(secureShuffle(&v).ok());
    EXPECT_THAT(v, UnorderedElementsAreArray({"a", "b", "c"}));
    orders.insert(v);
  }
  // All 3! orders show up (missing one of them in 600 draws has a chance of
  // about 6 * (5/6)^600).
  EXPECT_THAT(orders, SizeIs(6));
  // An empty list and a one-element list must both succeed, and the single entry stays in place.
  std::vector<std::string> empty;
  EXPECT_TRUE(secureShuffle(&empty).ok());
  std::vector<std::string> one = {"x"};
  EXPECT_TRUE(secureShuffle(&one).ok());
  EXPECT_THAT(one, ElementsAre("x"));
}

// --- Carrying actions out on the simulator ------------------------------------

class ActionsTest : public testing::GameServerTest {
 protected:
  // Starts the game after the base setup, unless that setup already failed fatally. It then keeps
  // the simulator's standard map names.
  void SetUp() override {
    testing::GameServerTest::SetUp();
    if (HasFatalFailure()) return;
    StartGame();
    // Server mission numbers start at 1, so mission 4 is maps_[3] in the expected log lines.
    maps_ = ratsim::World::StandardMaps(48);
  }

  // Runs one job and returns its log lines.
  std::vector<std::string> Run(const std::string& name, const Json& args) {
    // Clearing the log and the simulator's received commands makes the returned lines and
    // ActionCommands describe only this job.
    ClearLogForTesting();
    sim_->ClearReceived();
    Queue(name, args);
    WaitIdle();
    return LogTexts();
  }

  // Writes the configured rotation list, which is the list that fill reads.
  void SetRotation(std::vector<std::string> list) {
    ASSERT_TRUE(updateConf([&](Config& c) { c.Rotation = list; }).ok());
  }

  std::vector<std::string> maps_;
};

// Runs the cases in order on one game, so later cases see the changes from earlier ones. Most
// actions end with one MISSION LIST refresh, while warn and weaponset do not.
TEST_F(ActionsTest, EveryActionSendsItsCommandsAndLogsItsResult) {
  const int alpha = sim_->AddPlayer("Alpha", 1);
  const int bravo = sim_->AddPlayer("Bravo", 1);
  const int charlie = sim_->AddPlayer("Charlie", 1);
  const int delta = sim_->AddPlayer("Delta", 2);
  const int echo = sim_->AddPlayer("Echo", 2);
  const int fox = sim_->AddPlayer("Foxtrot", 2);
  const std::string long_label = "Foxtrot the Long Named Player";
  // The warning sent to chat is "Admin to <label>: <text>" cut to its first 59 characters.
  const std::string warning =
      std::string("Admin to " + long_label + ": this is a warning from the admin.").substr(0, 59);
  struct Case {
    std::string name;
    Json args;
    std::vector<std::string> commands;
    std::string log;
    bool refreshes;
  };
  // Cycling from the first mission loads maps_[1], the second map.
  const std::vector<Case> cases = {
      {"cycle",
       Json::object(),
       {"MISSION CYCLE"},
       "ok Next map: OK - Cycling to " + maps_[1],
       true},
      {"setnext",
       {{"index", 4}, {"label", "Map Four"}},
       {"MISSION SETNEXT 4"},
       "ok Map Four is next: OK - Next mission set to " + maps_[3],
       true},
      {"playnow",
       {{"index", 5}, {"label", "Map Five"}},
       {"MISSION SETNEXT 5", "MISSION CYCLE"},
       "ok Map Five is loading: OK - Cycling to " + maps_[4],
       true},
      {"remove",
       {{"index", 1}, {"label", "Map One"}},
       {"MISSION REMOVE 1"},
       "ok Map One removed from rotation: OK - Entry Removed: " + maps_[0],
       true},
      {"punt",
       {{"index", alpha}, {"label", "Alpha"}},
       {absl::StrCat("PLAYER PUNT ", alpha)},
       "ok Kicked: Alpha (OK - Alpha was kicked from the server)",
       true},
      {"ban",
       {{"index", bravo}, {"label", "Bravo"}},
       {absl::StrCat("PLAYER BAN ", bravo)},
       "ok Banned: Bravo (OK - Bravo was banned from the server)",
       true},
      {"swapteam",
       {{"index", charlie}, {"label", "Charlie"}},
       {absl::StrCat("PLAYER SWAPTEAM ", charlie)},
       "ok Switched team: Charlie (OK - Charlie moved to team 2)",
       true},
      {"kill",
       {{"index", delta}, {"label", "Delta"}},
       {absl::StrCat("PLAYER KILL ", delta)},
       "ok Killed: Delta (OK - Delta was killed)",
       true},
      {"zeroscore",
       {{"index", echo}, {"label", "Echo"}},
       {absl::StrCat("PLAYER ZEROSCORE ", echo)},
       "ok Score set to zero: Echo (OK - Score of Echo set to zero)",
       true},
      {"set",
       {{"key", "FriendlyFire"}, {"value", " 1 "}},
       {"SET FriendlyFire 1"},
       "ok FriendlyFire = 1: OK - FriendlyFire set to 1",
       true},
      {"set",
       {{"key", "VotePercent"}, {"value", "0.5"}},
       {"SET VotePercent 0.5"},
       "ok VotePercent = 0.5: OK - VotePercent set to 0.5",
       true},
      {"warn",
       {{"index", fox}, {"label", long_label}},
       {"CHAT SEND " + warning},
       // The log shows what was sent: the line was cut to 59 characters.
       "ok Warned " + long_label + ": this is a warning f",
       false},
      {"weaponset",
       {{"index", -1}, {"value", "armory"}, {"label", "All weapons"}},
       {"WEAPON SET ALL ARMORY"},
       "ok Weapon All weapons set to armory: OK - All weapons set to ARMORY",
       false},
      {"weaponset",
       {{"index", 2}, {"value", "never"}, {"label", "M4"}},
       {"WEAPON SET 2 NEVER"},
       "ok Weapon M4 set to never: OK - M4 Carbine set to NEVER",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // Each job must log exactly one line.
    EXPECT_THAT(Run(c.name, c.args), ElementsAre(c.log));
    EXPECT_EQ(ActionCommands(), c.commands);
    EXPECT_EQ(CountReceived("MISSION LIST"), c.refreshes ? 1 : 0);
  }
  // The refreshes after the actions brought the changes into the live state.
  std::vector<std::string> names;
  // Alpha was kicked and Bravo banned, so four players remain after the refreshes.
  for (const Player& p : gameState().Players) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("Charlie", "Delta", "Echo", "Foxtrot"));
  EXPECT_EQ(gameState().Settings.at("VotePercent"), "0.5");
  EXPECT_EQ(sim_->ChatLines().back(), warning);
}

// Without a chat runner, a chat job fails and sends nothing. With a runner installed, the job
// passes it the action name, the session password and the cleaned arguments (" hi " becomes "hi").
TEST_F(ActionsTest, ChatJobsNeedTheMessagesRunner) {
  EXPECT_THAT(Run("chat", {{"text", "hi"}}),
              ElementsAre("err Send message failed: chat messages are not available yet"));
  EXPECT_THAT(ActionCommands(), IsEmpty());

  std::vector<std::string> calls;
  setChatJobRunner([&calls](const std::string& name, const std::string& pw,
                            const Json& args) -> absl::StatusOr<std::string> {
    calls.push_back(name + "|" + pw + "|" + args.dump());
    return std::string("Message sent");
  });
  EXPECT_THAT(Run("chat", {{"text", " hi "}}), ElementsAre("ok Message sent"));
  // Removes the runner so later tests start without one.
  setChatJobRunner(nullptr);
  EXPECT_THAT(calls,
              ElementsAre(std::string("chat|") + testing::kGamePassword + "|{\"text\":\"hi\"}"));
}

// Overrides the rights the fixture grants the account with a value the simulator refuses CHAT for.
class WarnWithoutChatRightsTest : public ActionsTest {
 protected:
  std::string Rights() const override { return "7F"; }
};

TEST_F(WarnWithoutChatRightsTest, FailsWithTheServersAnswer) {
  const int bob = sim_->AddPlayer("Bob", 1);
  EXPECT_THAT(Run("warn", {{"index", bob}, {"label", "Bob"}}),
              ElementsAre("err Warn player failed: warning not sent (ERROR - Access denied: your "
                          "rights do not allow CHAT). Chat needs FF rights, see the Messages tab"));
}

// The simulator starts with five missions, and the first five maps are already on the server.
// Matching ignores letter case and surrounding spaces. Lines beginning with "#", the name with a
// space and the empty line are skipped.
TEST_F(ActionsTest, FillSkipsWhatTheServerHasAndTheListRepeats) {
  // Everything is in the server rotation already, or is skipped.
  SetRotation({maps_[0], "  " + absl::AsciiStrToLower(maps_[1]) + " ", "# " + maps_[8],
               "#" + maps_[8], "Two Words.bms", ""});
  EXPECT_THAT(
      Run("fill", {{"shuffle", false}}),
      ElementsAre("ok All maps from your rotation list are already in the server rotation"));
  EXPECT_THAT(ActionCommands(), IsEmpty());

  // Repeats within the list count once, in any letter case.
  SetRotation({maps_[6], absl::AsciiStrToUpper(maps_[6]), " " + maps_[7], maps_[2]});
  // The two spellings of maps_[6] count once, " maps_[7]" is trimmed, and maps_[2] is already
  // present. That leaves 2 maps to add, and the count "2 of 2" covers only those.
  EXPECT_THAT(Run("fill", {{"shuffle", false}}),
              ElementsAre("ok Rotation filled: 2 of 2 maps added"));
  EXPECT_THAT(ActionCommands(), ElementsAre("MISSION ADD " + maps_[6], "MISSION ADD " + maps_[7]));
  // 7 = the five missions the simulator starts with plus the two added.
  EXPECT_THAT(gameState().Missions, SizeIs(7));  // refreshed after the batch
}

// The not-found list names at most five maps and then ends with "...".
TEST_F(ActionsTest, FillListsMapsTheServerDoesNotHave) {
  std::vector<std::string> list = {maps_[9]};
  for (int i = 1; i <= 7; ++i) list.push_back(absl::StrCat("Nope_", i, ".bms"));
  SetRotation(list);
  EXPECT_THAT(Run("fill", {{"shuffle", false}}),
              ElementsAre("ok Rotation filled: 1 of 8 maps added; not found: Nope_1.bms, "
                          "Nope_2.bms, Nope_3.bms, Nope_4.bms, Nope_5.bms, ..."));
  // With only two missing maps, both are named and no "..." follows.
  SetRotation({"Nope_8.bms", maps_[10], "Nope_9.bms"});
  EXPECT_THAT(
      Run("fill", {{"shuffle", false}}),
      ElementsAre("ok Rotation filled: 1 of 3 maps added; not found: Nope_8.bms, Nope_9.bms"));
}

// Shuffled order is random, so only the set of ADD commands is checked. 20 = the five missions the
// simulator starts with plus the 15 added.
TEST_F(ActionsTest, FillWithShuffleSendsEveryMapOnce) {
  std::vector<std::string> list(maps_.begin() + 5, maps_.begin() + 20);
  SetRotation(list);
  EXPECT_THAT(Run("fill", {{"shuffle", true}}),
              ElementsAre("ok Rotation filled: 15 of 15 maps added"));
  std::vector<std::string> want;
  for (const std::string& m : list) want.push_back("MISSION ADD " + m);
  EXPECT_THAT(ActionCommands(), UnorderedElementsAreArray(want));
  EXPECT_THAT(sim_->Rotation(), SizeIs(20));
}

// The first refresh logs in while the server is normal. Once the map is marked as changing, fill's
// own first refresh fails and no ADD is sent.
TEST_F(ActionsTest, FillFailsWhenTheFirstRefreshFails) {
  SetRotation({maps_[9]});
  Run("refresh", Json::object());  // logs in before the change
  sim_->SetMapChanging(true);
  EXPECT_THAT(Run("fill", {{"shuffle", false}}),
              ElementsAre("err Fill rotation failed: the server is changing map; try again in a "
                          "moment"));
  EXPECT_THAT(ActionCommands(), IsEmpty());
}

// Start and stop through the stand-in scripts of DMK_FAKE_START / DMK_FAKE_STOP.
class StartStopTest : public ActionsTest {
 protected:
  // Skips ActionsTest::SetUp, so the game starts off. start.sh launches the game executable in the
  // background with the argument 300 and writes its process id to game.pid, and stop.sh kills that
  // process.
  void SetUp() override {
    testing::GameServerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string pid_file = dir_.Sub("game.pid");
    Script("start.sh",
           "\"" + GameExe() + "\" 300 >/dev/null 2>&1 &\necho $! > \"" + pid_file + "\"\n");
    Script("stop.sh", "kill \"$(cat \"" + pid_file + "\")\"\n");
  }

  // Writes a shell script into the test directory and makes it executable. The assertion stops the
  // test if chmod fails.
  void Script(const std::string& name, const std::string& body) {
    testing::WriteTestFile(dir_.Sub(name), "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(dir_.Sub(name).c_str(), 0755), 0);
  }

  // dir_ belongs to the base fixture, so it exists before these members point the start and stop
  // variables at the scripts.
  testing::ScopedEnv start_{"DMK_FAKE_START", dir_.Sub("start.sh")};
  testing::ScopedEnv stop_{"DMK_FAKE_STOP", dir_.Sub("stop.sh")};
};

// hostedValue is -1 right after start, 1 once a refresh sees the running game, and 0 after stop.
TEST_F(StartStopTest, StartRefreshStop) {
  ASSERT_TRUE(joPIDs().empty());
  EXPECT_THAT(Run("start", Json::object()),
              ElementsAre("ok JO started. Log in with your NovaHQ or NovaWorld account in the game "
                          "window and host your first map, then fill the rotation"));
  EXPECT_EQ(hostedValue(), -1);
  ASSERT_TRUE(Eventually([] { return !joPIDs().empty(); }));

  Run("refresh", Json::object());
  ASSERT_EQ(hostedValue(), 1);
  ASSERT_THAT(gameState().Missions, SizeIs(5));
  // Sets a last round so the test can check that stop clears it.
  setLastRound(absl::Now());

  // A second start changes nothing.
  EXPECT_THAT(Run("start", Json::object()), ElementsAre("ok JO is already running"));
  EXPECT_EQ(hostedValue(), 1);
  EXPECT_THAT(gameState().Missions, SizeIs(5));

  // Stopping clears the missions, settings, state word, update count, chat lines and last round.
  EXPECT_THAT(Run("stop", Json::object()), ElementsAre("ok JO stopped"));
  EXPECT_EQ(hostedValue(), 0);
  const GameState st = gameState();
  EXPECT_THAT(st.Missions, IsEmpty());
  EXPECT_THAT(st.Settings, IsEmpty());
  EXPECT_EQ(st.GameStateWord, "");
  EXPECT_EQ(st.Updated, 0);
  EXPECT_THAT(chatLines(), IsEmpty());
  EXPECT_FALSE(lastRound().has_value());
  EXPECT_TRUE(Eventually([] { return joPIDs().empty(); }));
}

// /bin/false exits with status 1, which becomes the error text. Neither a failed start nor a
// failed stop changes the host state or the chat lines.
TEST_F(StartStopTest, FailuresLeaveTheStateAlone) {
  testing::ScopedEnv start("DMK_FAKE_START", "/bin/false");
  testing::ScopedEnv stop("DMK_FAKE_STOP", "/bin/false");
  setChatLines({"kept"});
  EXPECT_THAT(Run("start", Json::object()), ElementsAre("err Start server failed: exit status 1"));
  EXPECT_EQ(hostedValue(), 0);
  // A host state of -1 makes it visible that the failed stop did not reset it to 0.
  setHostState(-1);
  EXPECT_THAT(Run("stop", Json::object()), ElementsAre("err Stop server failed: exit status 1"));
  EXPECT_EQ(hostedValue(), -1);
  EXPECT_THAT(chatLines(), ElementsAre("kept"));
}

}  // namespace
}  // namespace dmk
