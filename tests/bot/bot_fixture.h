// A game server for the bot's tests: the simulator on loopback (no players,
// five maps, an empty chat window, its clock stopped), a game folder with
// admin.cfg, the settings pointing at both with setup done, a temporary data
// folder for stats.json, and the bot's clock set by the test.
#ifndef DMK_TESTS_BOT_BOT_FIXTURE_H_
#define DMK_TESTS_BOT_BOT_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "bot/bot.h"
#include "bot/bot_state.h"
#include "bot/stats.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "ratnet/rat_conn.h"
#include "ratsim/simulator.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

inline constexpr char kBotPassword[] = "bot-pass-1";

class BotTest : public ::testing::Test {
 protected:
  // The rights of the "admin" account ("FF" may chat).
  virtual std::string Rights() const { return "FF"; }

  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    ResetJobQueueForTesting();
    ResetBotForTesting();
    SetBotClockForTesting(absl::FromUnixSeconds(1700000000));
    WriteTestFile(dir_.Sub("jo/admin.cfg"),
                  "admin\t" + std::string(kBotPassword) + "\t" + Rights() + "\r\n");
    ratsim::SimulatorOptions o;
    o.world.maps = 5;
    o.admin_cfg_path = dir_.Sub("jo/admin.cfg");
    sim_ = std::make_unique<ratsim::Simulator>(std::move(o));
    absl::StatusOr<int> port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.status();
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = dir_.Sub("jo");
                  c.RATHost = "127.0.0.1";
                  c.RATPort = *port;
                  c.RATUser = "admin";
                  c.SetupDone = true;
                  c.Bot.Welcome = true;
                  c.Bot.Commands = true;
                  c.Bot.Voting = true;
                  c.Bot.Streaks = true;
                  c.Bot.Stats = true;
                }).ok());
  }

  void TearDown() override {
    ResetBotForTesting();
    SetBotClockForTesting(std::nullopt);
    sharedRat().close();
    sim_->Stop();
    ResetJobQueueForTesting();
    ResetConfigForTesting();
    ClearLogForTesting();
  }

  void SetBot(const std::function<void(BotConfig&)>& change) {
    ASSERT_TRUE(updateConf([&](Config& c) { change(c.Bot); }).ok());
  }

  // Drives the simulator through its control interface.
  void Ctl(const std::string& line) {
    const std::string answer = sim_->Control(line);
    ASSERT_TRUE(absl::StartsWith(answer, "ok")) << line << ": " << answer;
  }

  // One poll at the bot's clock, then the clock moves on 4 seconds. Waits
  // for the poll's sends, so their effect is on the server afterwards.
  void Poll() {
    botPoll(kBotPassword, getConf());
    ASSERT_TRUE(WaitForBotSendsForTesting(absl::Seconds(60)));
    AdvanceBotClockForTesting(absl::Seconds(4));
  }

  // The commands the server received apart from the polls' own, in order;
  // then forgets them.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const std::string& c : sim_->ReceivedTexts()) {
      if (c == "GET GAMESTATE" || c == "MISSION LIST" || c == "PLAYER LIST" || c == "CHAT GET") {
        continue;
      }
      out.push_back(c);
    }
    sim_->ClearReceived();
    return out;
  }

  // botInfo as the state document carries it.
  static Json Info() { return botInfo(); }

  static PlayerStat Row(const std::string& name) {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    auto it = s.stats.find(statKey(name));
    return it == s.stats.end() ? PlayerStat{} : it->second;
  }

  TempDir dir_;
  ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  std::unique_ptr<ratsim::Simulator> sim_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTS_BOT_BOT_FIXTURE_H_
