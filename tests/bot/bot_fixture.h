// A game server for the bot's tests: the simulator on loopback (no players,
// five maps, an empty chat window, its clock stopped), a game folder with
// admin.cfg, the settings pointing at both with setup done, a temporary data
// folder for stats.json, and the bot's clock set by the test. The simulator
// and the settings come from SimulatedGameTest.
#ifndef DMK_TESTS_BOT_BOT_FIXTURE_H_
#define DMK_TESTS_BOT_BOT_FIXTURE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "bot/bot.h"
#include "bot/bot_state.h"
#include "bot/stats.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "ratsim/simulator.h"
#include "testing/simulated_game_fixture.h"

namespace dmk::testing {

inline constexpr char kBotPassword[] = "bot-pass-1";

class BotTest : public SimulatedGameTest {
 protected:
  BotTest() : SimulatedGameTest(kBotPassword) {}

  void MoreSettings(Config& c) const override {
    c.SetupDone = true;
    c.Bot.Welcome = true;
    c.Bot.Commands = true;
    c.Bot.Voting = true;
    c.Bot.Streaks = true;
    c.Bot.Stats = true;
  }

  void SetUp() override {
    ResetBotForTesting();
    SetBotClockForTesting(absl::FromUnixSeconds(1700000000));
    SimulatedGameTest::SetUp();
  }

  // The bot stops before the simulator does.
  void TearDown() override {
    ResetBotForTesting();
    SetBotClockForTesting(std::nullopt);
    SimulatedGameTest::TearDown();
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
    std::vector<std::string> out = ReceivedWithoutStatusReads();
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
};

}  // namespace dmk::testing

#endif  // DMK_TESTS_BOT_BOT_FIXTURE_H_
