/*
 * Tests the shared Remote Admin entry `rat` end to end against a simulated game server. Each test
 * starts a large simulator with an extra account that lacks chat rights, then points the global
 * config at the simulator's port with `updateConf`. Batches go through `rat`, which refuses while
 * the JO folder is unset and otherwise runs on the shared connection from `sharedRat`. Replies are
 * read back with the parsers. TearDown closes the shared connection and resets the config, so no
 * login or setting carries over from one test to the next.
 */
#include "rat/rat.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rat/parsers.h"
#include "ratsim/simulator.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr char kPassword[] = "hunter22";

// A simulator with chat rights for "admin", and the settings pointing at it.
class RatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ratsim::SimulatorOptions options = ratsim::SimulatorOptions::Large(kPassword);
    // Rights "7F" fail RightsAllowChat in the simulator tests; ChatNeedsChatRights logs in as this
    // account.
    options.accounts.push_back(ratsim::Account{"nochat", kPassword, "7F"});
    sim_ = std::make_unique<ratsim::Simulator>(std::move(options));
    // Start returns the port the simulator listens on, and nothing after this works without it, so
    // a failure stops the test here.
    absl::StatusOr<int> port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.status();
    port_ = *port;
    // The config is written only once the port is known. JODir must be non-empty or `rat` refuses
    // every batch, as the first test shows.
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = dir_.Sub("jo");
                  c.RATHost = "";  // stands for 127.0.0.1
                  c.RATPort = port_;
                  c.RATUser = "admin";
                }).ok());
  }
  void TearDown() override {
    // The shared connection outlives each test, so closing it here makes every test begin with no
    // open connection; the Logins and Connections counts depend on that.
    sharedRat().close();
    ResetConfigForTesting();
  }

  testing::TempDir dir_;
  // Scopes DMK_DATA to a folder inside the temporary directory for as long as the fixture lives.
  testing::ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
  std::unique_ptr<ratsim::Simulator> sim_;
  int port_ = 0;
};

TEST_F(RatTest, RefusesBeforeTheGameFolderIsSet) {
  ASSERT_TRUE(updateConf([](Config& c) { c.JODir.clear(); }).ok());
  absl::StatusOr<std::vector<std::string>> answers = rat(kPassword, {"PLAYER LIST"});
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.status().message(), "the JO folder is not set up yet");
  // No connection was made: the folder check fails before any socket is opened.
  EXPECT_EQ(sim_->Connections(), 0);
  // The connection's own entry does not look at the folder.
  EXPECT_TRUE(sharedRat().doBatch(kPassword, {"PLAYER LIST"}).ok());
}

TEST_F(RatTest, RefreshBatchParsesAgainstALargeServer) {
  // The five commands of a refresh. `rat` returns one reply per command, in order; its own guard
  // command is not among the replies, hence SizeIs(5).
  absl::StatusOr<std::vector<std::string>> answers = rat(
      kPassword, {"GET GAMESTATE", "MISSION LIST", "PLAYER LIST", "GET GAMESETTINGS", "CHAT GET"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  ASSERT_THAT(*answers, SizeIs(5));
  EXPECT_EQ(gameStateWord((*answers)[0]), "PLAYING");
  const std::vector<Mission> missions = parseMissions((*answers)[1]);
  // The large simulator has 40 missions, and the first one is marked current.
  ASSERT_THAT(missions, SizeIs(40));
  EXPECT_TRUE(missions[0].Current);
  EXPECT_EQ(missions[0].Name, "VrK CQB TR");
  EXPECT_THAT(parsePlayers((*answers)[2]), SizeIs(64));  // host row and header left out
  EXPECT_EQ(parseSettings((*answers)[3]).at("FriendlyFire"), "0");
  EXPECT_THAT(parseChat((*answers)[4]), SizeIs(30));
}

TEST_F(RatTest, ActionsChangeTheServerAndRepliesReadAsCallersExpect) {
  ASSERT_TRUE(sim_->RemovePlayer("Viper"));  // the server is full
  // AddPlayer returns the new player's index, positive on success. The double space is kept on the
  // server, while parsePlayers yields the name with a single space, as the loop below expects.
  ASSERT_GT(sim_->AddPlayer("Big Bad  Wolf", 1), 0);
  absl::StatusOr<std::vector<std::string>> answers =
      rat(kPassword, {"MISSION ADD Kula_Ridge.bms", "MISSION ADD No_Such_Map.bms",
                      "CHAT SEND hello there", "SET KillLimit 50"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  // Replies are checked by substring. Adding a missing map gives "Not Found" inside a reply but
  // does not fail the batch.
  EXPECT_THAT((*answers)[0], HasSubstr("Entry Added"));
  EXPECT_THAT((*answers)[1], HasSubstr("Not Found"));
  EXPECT_THAT((*answers)[2], HasSubstr("Chat sent"));
  EXPECT_EQ(sim_->ChatLines().back(), "hello there");
  answers = rat(kPassword, {"PLAYER LIST", "GET GAMESETTINGS"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  bool found = false;
  for (const Player& p : parsePlayers((*answers)[0])) found = found || p.Name == "Big Bad Wolf";
  EXPECT_TRUE(found);
  EXPECT_EQ(parseSettings((*answers)[1]).at("KillLimit"), "50");
}

TEST_F(RatTest, ChatNeedsChatRights) {
  // Changing the user between batches forces a new login, so this batch runs as the account
  // without chat rights.
  ASSERT_TRUE(updateConf([](Config& c) { c.RATUser = "nochat"; }).ok());
  absl::StatusOr<std::vector<std::string>> answers = rat(kPassword, {"CHAT SEND hi"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  EXPECT_THAT((*answers)[0], ::testing::Not(HasSubstr("Chat sent")));
  EXPECT_THAT(parseChat((*answers)[0]), ::testing::IsEmpty());  // an error status line
}

TEST_F(RatTest, SettingsChangeBetweenBatchesMeansANewLogin) {
  ASSERT_TRUE(rat(kPassword, {"MISSION LIST"}).ok());
  ASSERT_TRUE(rat(kPassword, {"MISSION LIST"}).ok());
  // Two batches with unchanged settings share one login.
  EXPECT_EQ(sim_->Logins(), 1);
  // Changing only the host, even to a name for the same machine, changes the connection key and
  // forces a second login.
  ASSERT_TRUE(updateConf([](Config& c) { c.RATHost = "localhost"; }).ok());
  ASSERT_TRUE(rat(kPassword, {"MISSION LIST"}).ok());
  EXPECT_EQ(sim_->Logins(), 2);
  // Every batch began with the guard GET GAMESTATE, including the one on the reused connection.
  EXPECT_THAT(sim_->ReceivedTexts(), ElementsAre("GET GAMESTATE", "MISSION LIST", "GET GAMESTATE",
                                                 "MISSION LIST", "GET GAMESTATE", "MISSION LIST"));
}

}  // namespace
}  // namespace dmk
