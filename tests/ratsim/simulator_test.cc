/*
 * Tests the simulated Remote Admin server that the client tests run against: its login check,
 * admin.cfg parsing, rights and address rules, the World that answers commands, the control lines,
 * and the ratsim program run as its own process. The login checks compare the simulator's expected
 * block with the client's loginPacket, so both sides are held to one computation. World tests call
 * Execute directly with a flag that, when false, makes chat commands fail. They advance the clock
 * with Tick and read replies with the rat parsers. RatsimProcessTest spawns the binary, reads its
 * two listening ports from its first two output lines, and talks to it over both.
 */
#include "ratsim/simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rat/parsers.h"
#include "ratnet/frame.h"
#include "ratnet/rat_conn.h"
#include "ratsim/login_check.h"
#include "ratsim/world.h"
#include "testing/sim_control.h"
#include "testing/temp_dir.h"

namespace ratsim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Fills n bytes from the generator's low 8 bits; with a fixed seed, every run draws the same
// bytes.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(LoginCheckTest, ServerAndClientComputeTheSameBlock) {
  // The seed is fixed, so a failing round number repeats from run to run.
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::string challenge = RandomBytes(rng, 32);
    // User names are 1 to 40 lowercase letters, so some exceed 32 bytes; passwords are 0 to 44
    // random bytes.
    std::string user(1 + rng() % 40, 'x');
    for (char& c : user) c = static_cast<char>('a' + rng() % 26);
    const std::string password = RandomBytes(rng, rng() % 45);
    const std::string block = dmk::loginPacket(challenge, user, password);
    ASSERT_EQ(ExpectedLoginBlock(challenge, user, password), block) << round;
    // The server recovers the user from the block and the challenge, but only its first 32 bytes.
    EXPECT_EQ(UserFromLoginBlock(challenge, block), user.substr(0, 32));
  }
}

TEST(LoginCheckTest, AdminCfgAndRights) {
  // The comment line is skipped. Fields split on tabs or runs of spaces, extra fields after the
  // rights are ignored, and a line with two fields is dropped. ip_restrict matches in any letter
  // case, with or without spaces around '='.
  const AdminCfg cfg = ParseAdminCfg(
      "// Remote Admin accounts\r\n"
      "admin\tpw1\tFF\r\n"
      "  guest   pw2   7f  extra\n"
      "short line\n"
      "ip_restrict = 10.0.0.*\n"
      "IP_RESTRICT=192.168.1.5\n");
  ASSERT_THAT(cfg.accounts, SizeIs(2));
  EXPECT_EQ(cfg.accounts[1].user, "guest");
  EXPECT_EQ(cfg.accounts[1].rights, "7f");
  EXPECT_THAT(cfg.ip_restrict, ElementsAre("10.0.0.*", "192.168.1.5"));
  // A trailing * matches any rest of the address, and an empty list allows every address.
  EXPECT_TRUE(AddressAllowed("10.0.0.7", cfg.ip_restrict));
  EXPECT_TRUE(AddressAllowed("192.168.1.5", cfg.ip_restrict));
  EXPECT_FALSE(AddressAllowed("127.0.0.1", cfg.ip_restrict));
  EXPECT_TRUE(AddressAllowed("127.0.0.1", {}));
  // Rights read as hex with an optional 0x prefix. Of these cases, only values whose low byte is
  // FF allow chat; empty or non-hex text never does.
  for (const char* r : {"FF", "0xff", "0XFF", "1FF"}) EXPECT_TRUE(RightsAllowChat(r)) << r;
  for (const char* r : {"7F", "100", "FE", "", "zz"}) EXPECT_FALSE(RightsAllowChat(r)) << r;
}

// Logging in with the accounts of a real admin.cfg file.
TEST(SimulatorTest, ChecksLoginsAgainstAdminCfg) {
  dmk::testing::TempDir dir;
  const std::string cfg = dir.Sub("admin.cfg");
  // The file uses CR LF line ends and a capitalised user name.
  dmk::testing::WriteTestFile(cfg, "// accounts\r\nAdmin\tgood-pass\tFF\r\n");
  SimulatorOptions options;
  options.admin_cfg_path = cfg;
  Simulator sim(options);
  absl::StatusOr<int> port = sim.Start();
  ASSERT_TRUE(port.ok()) << port.status();

  dmk::ratConn conn;
  // User names match in any letter case; passwords exactly.
  EXPECT_TRUE(conn.doBatchAt({"127.0.0.1", *port, "admin"}, "good-pass", {"MISSION LIST"}).ok());
  const absl::Status refused =
      conn.doBatchAt({"127.0.0.1", *port, "admin"}, "Good-pass", {"MISSION LIST"}).status();
  EXPECT_TRUE(dmk::IsLoginRefused(refused)) << refused;
  // The password with different letter case counts as a failure, not a login.
  EXPECT_EQ(sim.Logins(), 1);
  EXPECT_EQ(sim.LoginFailures(), 1);
}

TEST(SimulatorTest, AddressRestrictionRefusesOtherAddresses) {
  dmk::testing::TempDir dir;
  const std::string cfg = dir.Sub("admin.cfg");
  dmk::testing::WriteTestFile(cfg, "admin pw FF\nip_restrict = 10.0.0.*\n");
  SimulatorOptions options;
  options.admin_cfg_path = cfg;
  Simulator sim(options);
  absl::StatusOr<int> port = sim.Start();
  ASSERT_TRUE(port.ok());
  dmk::ratConn conn;
  EXPECT_TRUE(dmk::IsLoginRefused(
      conn.doBatchAt({"127.0.0.1", *port, "admin"}, "pw", {"MISSION LIST"}).status()));
}

TEST(SimulatorTest, MissingAdminCfgFailsToStart) {
  SimulatorOptions options;
  options.admin_cfg_path = "/nonexistent/admin.cfg";
  Simulator sim(options);
  // Start reads admin.cfg and fails when the file cannot be read.
  EXPECT_FALSE(sim.Start().ok());
}

class WorldTest : public ::testing::Test {
 protected:
  // Four maps and three players keep the rotation and the player list small.
  static WorldOptions Options() {
    WorldOptions o;
    o.maps = 4;
    o.players = 3;
    return o;
  }
  std::vector<dmk::Mission> Missions() {
    return dmk::parseMissions(world_.Execute("MISSION LIST", true));
  }
  // Returns the file of the mission marked current, or an empty string when none is.
  std::string Current() {
    for (const dmk::Mission& m : Missions()) {
      if (m.Current) return m.File;
    }
    return "";
  }
  World world_{Options()};
};

TEST_F(WorldTest, RotationCommands) {
  ASSERT_THAT(Missions(), SizeIs(4));
  EXPECT_EQ(Current(), "VrK_CQB_TR.bms");

  // The map name matches in any letter case and is added with its stored spelling.
  EXPECT_EQ(world_.Execute("MISSION ADD kula_ridge.BMS", true), "OK - Entry Added: Kula_Ridge.bms");
  EXPECT_THAT(world_.Execute("MISSION ADD Nowhere.bms", true), HasSubstr("Not Found"));
  EXPECT_THAT(Missions(), SizeIs(5));

  // Index 5 is the map just added, now set to run next.
  EXPECT_THAT(world_.Execute("MISSION SETNEXT 5", true), HasSubstr("Kula_Ridge.bms"));
  EXPECT_THAT(world_.Execute("MISSION CYCLE", true), HasSubstr("Kula_Ridge.bms"));
  EXPECT_EQ(Current(), "Kula_Ridge.bms");
  EXPECT_THAT(world_.Execute("MISSION REMOVE 5", true), StartsWith("ERROR"));  // current

  EXPECT_THAT(world_.Execute("MISSION REMOVE 1", true), HasSubstr("VrK_CQB_TR.bms"));
  EXPECT_THAT(Missions(), SizeIs(4));
  // Removing entry 1 renumbers the rest from 1, so the last of four is index 4.
  EXPECT_EQ(Missions()[3].Index, 4);
  EXPECT_EQ(Current(), "Kula_Ridge.bms");  // still current after renumbering
  EXPECT_THAT(world_.Execute("MISSION REMOVE 9", true), StartsWith("ERROR"));
  // A bare MISSION gives usage text, not an error.
  EXPECT_THAT(world_.Execute("MISSION", true), StartsWith("USAGE"));
}

TEST(WorldCycleTest, CycleGoesThroughTheMenuOnTheClock) {
  WorldOptions o;
  o.maps = 3;
  // The cycle puts the server in the menu, where it stays after one Tick; the second Tick brings
  // it back to PLAYING.
  o.cycle_menu_ticks = 2;
  World world(o);
  world.Execute("MISSION CYCLE", true);
  EXPECT_THAT(world.Execute("GET GAMESTATE", true), HasSubstr("MENU"));
  world.Tick();
  EXPECT_EQ(dmk::gameStateWord(world.Execute("GET GAMESTATE", true)), "MENU");
  world.Tick();
  EXPECT_EQ(dmk::gameStateWord(world.Execute("GET GAMESTATE", true)), "PLAYING");
  // rotation()[current()] is the map the cycle moved to.
  EXPECT_EQ(world.rotation()[world.current()], "Shadow_Valley.bms");
  // Only the menu says "menu": no other state reply contains it.
  EXPECT_FALSE(
      absl::StrContains(absl::AsciiStrToLower(world.Execute("GET GAMESTATE", true)), "menu"));
}

TEST_F(WorldTest, PlayerCommands) {
  // AddPlayer returns the new index, positive on success; the name keeps its double space on the
  // server.
  const int wolf = world_.AddPlayer("Big Bad  Wolf", 1);
  ASSERT_GT(wolf, 0);
  // AddKill credits the killer and gives the victim a death, as the Deaths check on Viper shows.
  ASSERT_TRUE(world_.AddKill("Big Bad  Wolf", "Viper"));
  ASSERT_TRUE(world_.AddKill("Big Bad  Wolf", "Ghost"));
  const auto find = [&](const std::string& name) {
    for (const dmk::Player& p : dmk::parsePlayers(world_.Execute("PLAYER LIST", true))) {
      if (p.Name == name) return p;
    }
    dmk::Player none;
    // Index -1 marks a name that is not in the list, which is how the ban is checked below.
    none.Index = -1;
    return none;
  };
  // The listed name has one space where the added name had two.
  EXPECT_EQ(find("Big Bad Wolf").Kills, 2);
  EXPECT_EQ(find("Viper").Deaths, 1);
  // The list text has a host row, which parsePlayers leaves out.
  EXPECT_THAT(world_.Execute("PLAYER LIST", true), HasSubstr("Host"));

  const std::string idx = std::to_string(wolf);
  world_.Execute("PLAYER SWAPTEAM " + idx, true);
  EXPECT_EQ(find("Big Bad Wolf").Team, 2);
  // Each PLAYER command takes the index that AddPlayer returned.
  world_.Execute("PLAYER KILL " + idx, true);
  EXPECT_EQ(find("Big Bad Wolf").Deaths, 1);
  world_.Execute("PLAYER ZEROSCORE " + idx, true);
  EXPECT_EQ(find("Big Bad Wolf").Kills, 0);
  EXPECT_THAT(world_.Execute("PLAYER BAN " + idx, true), HasSubstr("banned"));
  // After the ban, the player is gone from the list.
  EXPECT_EQ(find("Big Bad Wolf").Index, -1);
  // An index with no player gives an error, and a missing index gives usage text.
  EXPECT_THAT(world_.Execute("PLAYER PUNT 77", true), StartsWith("ERROR"));
  EXPECT_THAT(world_.Execute("PLAYER PUNT", true), StartsWith("USAGE"));
}

TEST_F(WorldTest, SettingsWeaponsChatAndUnknownCommands) {
  // Setting names match in any letter case, and the reply uses the stored spelling.
  EXPECT_EQ(world_.Execute("SET friendlyfire 1", true), "OK - FriendlyFire set to 1");
  EXPECT_EQ(dmk::parseSettings(world_.Execute("GET GAMESETTINGS", true)).at("FriendlyFire"), "1");
  // Password cannot be changed with SET.
  EXPECT_THAT(world_.Execute("SET Password x", true), StartsWith("ERROR"));

  // Weapon slots count from 1, so slot 22 is weapons[21], the last of 22; states are listed in
  // upper case.
  world_.Execute("WEAPON SET 22 never", true);
  std::vector<dmk::Weapon> weapons = dmk::parseWeapons(world_.Execute("WEAPON LIST", true));
  ASSERT_THAT(weapons, SizeIs(22));
  EXPECT_EQ(weapons[21].Name, "Knife");
  EXPECT_EQ(weapons[21].State, "NEVER");
  world_.Execute("WEAPON SET ALL ARMORY", true);
  for (const dmk::Weapon& w : dmk::parseWeapons(world_.Execute("WEAPON LIST", true))) {
    EXPECT_EQ(w.State, "ARMORY");
  }

  // 35 lines are said, but CHAT GET returns only the last 30.
  for (int i = 0; i < 35; ++i) world_.Say("Viper", "line " + std::to_string(i));
  const std::vector<std::string> chat = dmk::parseChat(world_.Execute("CHAT GET", true));
  ASSERT_THAT(chat, SizeIs(30));
  EXPECT_EQ(chat.back(), "Viper: line 34");
  // Spaces before and after the message are dropped before it enters the chat.
  EXPECT_EQ(world_.Execute("CHAT SEND  Hello all ", true), "OK - Chat sent");
  EXPECT_EQ(world_.chat().back(), "Hello all");
  // With the flag false, both chat commands are refused.
  EXPECT_THAT(world_.Execute("CHAT SEND nope", false), StartsWith("ERROR"));
  EXPECT_THAT(world_.Execute("CHAT GET", false), StartsWith("ERROR"));

  // An unknown command is echoed back in the error.
  EXPECT_EQ(world_.Execute("FLY AWAY", true), "ERROR - Unknown command: FLY AWAY");
}

TEST(WorldLifeTest, TheClockMakesTheServerLiveAndTheSeedRepeatsIt) {
  WorldOptions o;
  // life makes Tick change the players, and the same seed makes both worlds change in the same
  // way.
  o.players = 10;
  o.life = true;
  o.seed = 42;
  World a(o), b(o);
  const std::string before = a.Execute("PLAYER LIST", true);
  for (int i = 0; i < 300; ++i) {
    a.Tick();
    b.Tick();
  }
  EXPECT_NE(a.Execute("PLAYER LIST", true), before);
  // After 300 ticks each, the two worlds list identical players.
  EXPECT_EQ(a.Execute("PLAYER LIST", true), b.Execute("PLAYER LIST", true));
  int kills = 0;
  for (const dmk::Player& p : dmk::parsePlayers(a.Execute("PLAYER LIST", true))) kills += p.Kills;
  EXPECT_GT(kills, 0);
}

TEST(SimulatorTest, ControlLines) {
  SimulatorOptions options;
  // Starting with no players makes the joins below get indices 1 and 2.
  options.world.players = 0;
  Simulator sim(options);
  ASSERT_TRUE(sim.Start().ok());
  // A control line is a verb followed by fields split by '|'; join's optional second field is the
  // team.
  EXPECT_EQ(sim.Control("join Big Bad Wolf|2"), "ok 1");
  EXPECT_EQ(sim.Control("join Viper"), "ok 2");
  EXPECT_EQ(sim.Control("kill Big Bad Wolf|Viper"), "ok");
  EXPECT_EQ(sim.Control("say Viper|!help"), "ok");
  // Unknown names and unknown verbs give error lines instead of failing.
  EXPECT_EQ(sim.Control("leave Nobody"), "error no such player");
  EXPECT_THAT(sim.ChatLines(), ElementsAre("Viper: !help"));
  const std::vector<SimPlayer> players = sim.Players();
  ASSERT_THAT(players, SizeIs(2));
  EXPECT_EQ(players[0].kills, 1);
  EXPECT_EQ(players[0].team, 2);
  // exec runs a command on the server and returns "ok" and a newline before its reply.
  EXPECT_THAT(sim.Control("exec MISSION LIST"), StartsWith("ok\n1: VrK_CQB_TR.bms"));
  EXPECT_EQ(sim.Control("bogus"), "error unknown control command");
}

TEST(SimulatorTest, ScoreControlLineSetsKillsAndDeaths) {
  Simulator sim(SimulatorOptions{});
  ASSERT_TRUE(sim.Start().ok());
  // With default options the world starts empty: the join gets index 1, and the list below has one
  // row.
  ASSERT_EQ(sim.Control("join Big Bad Wolf"), "ok 1");
  EXPECT_EQ(sim.Control("score Big Bad Wolf|18|3"), "ok");
  EXPECT_THAT(sim.Control("exec PLAYER LIST"), HasSubstr("Big Bad Wolf"));
  const std::vector<dmk::Player> rows = dmk::parsePlayers(sim.Execute("PLAYER LIST"));
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].Kills, 18);
  EXPECT_EQ(rows[0].Deaths, 3);
  for (const char* bad :
       {"score Big Bad Wolf|x|1", "score Big Bad Wolf|1", "score Big Bad Wolf|-1|0"}) {
    EXPECT_EQ(sim.Control(bad), "error score NAME|KILLS|DEATHS") << bad;
  }
  EXPECT_EQ(sim.Control("score Nobody|1|1"), "error no such player");
}

// The ratsim program as a separate process, started under the game's name.
class RatsimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child's stdout goes into this pipe, and the parent keeps only the read end.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // control_port=0 asks for any free port; the program prints the ports it bound.
    std::vector<std::string> args = {DMK_RATSIM_BINARY,  "--as_jointops", "--tick_ms=0",
                                     "--control_port=0", "--user=admin",  "--password=proc-pass",
                                     "--players=4"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, DMK_RATSIM_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, fgets sees end of file if the child exits.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256];
    // Each of the first two output lines ends in ':' and a port. The line mentioning control gives
    // the control port, and the other gives the Remote Admin port.
    for (int i = 0; i < 2 && fgets(line, sizeof(line), out_) != nullptr; ++i) {
      const std::string text = line;
      const int port = std::stoi(text.substr(text.rfind(':') + 1));
      (absl::StrContains(text, "control") ? control_port_ : port_) = port;
    }
    // If the child printed fewer than two lines, a port stays 0 and the test fails here.
    ASSERT_GT(port_, 0);
    ASSERT_GT(control_port_, 0);
  }
  void TearDown() override {
    // Only a child that was actually spawned is signalled and then reaped.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  int control_port_ = 0;
};

TEST_F(RatsimProcessTest, CountsAsTheGameProcessAndServesRemoteAdmin) {
  const std::string cmdline =
      dmk::testing::ReadTestFile("/proc/" + std::to_string(pid_) + "/cmdline");
  // The command line is compared in lower case.
  const std::string lower = absl::AsciiStrToLower(cmdline);
  EXPECT_TRUE(absl::StrContains(lower, "jointops.exe")) << cmdline;
  EXPECT_FALSE(absl::StrContains(lower, "dunmark")) << cmdline;
  EXPECT_FALSE(absl::StrContains(lower, "brennock")) << cmdline;

  // The program started with four players, so the newcomer gets index 5.
  EXPECT_EQ(dmk::testing::SimControl(control_port_, "join Newcomer"), "ok 5");
  dmk::ratConn conn;
  absl::StatusOr<std::vector<std::string>> answers =
      conn.doBatchAt({"127.0.0.1", port_, "admin"}, "proc-pass", {"PLAYER LIST"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  // Five rows: the four starting players and the one joined through the control port.
  EXPECT_THAT(dmk::parsePlayers((*answers)[0]), SizeIs(5));
  // The control port's stats report this single login.
  EXPECT_THAT(dmk::testing::SimControl(control_port_, "stats"), HasSubstr("logins=1"));
}

}  // namespace
}  // namespace ratsim
