// The part that the fixtures which reach a game server through Remote Admin
// share: a temporary folder that is also the data folder and the home folder,
// a game folder in it with an admin.cfg that gives the "admin" account a
// password and Rights(), the simulator on loopback reading that admin.cfg,
// and the settings pointing at both. Tear-down stops the job queue, closes
// the shared connection, stops the simulator and resets the settings and the
// activity log. Fixtures derive from it and add what is their own.
#ifndef DMK_TESTING_SIMULATED_GAME_FIXTURE_H_
#define DMK_TESTING_SIMULATED_GAME_FIXTURE_H_

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"
#include "ratnet/rat_conn.h"
#include "ratsim/simulator.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

class SimulatedGameTest : public ::testing::Test {
 protected:
  // `password` is the "admin" account's; `admin_cfg_head` stands in admin.cfg
  // before the account's line.
  explicit SimulatedGameTest(std::string password, std::string admin_cfg_head = "")
      : password_(std::move(password)), admin_cfg_head_(std::move(admin_cfg_head)) {}

  // The rights of the "admin" account in admin.cfg ("FF" may chat).
  virtual std::string Rights() const { return "FF"; }
  // The simulator's world (five maps); admin_cfg_path is set here.
  virtual ratsim::SimulatorOptions Options() const {
    ratsim::SimulatorOptions o;
    o.world.maps = 5;
    return o;
  }
  // Settings of the fixture's own, stored together with the game folder and
  // the Remote Admin address.
  virtual void MoreSettings(Config& c) const { (void)c; }

  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    ResetJobQueueForTesting();
    const std::string admin_cfg = dir_.Sub("jo/admin.cfg");
    WriteTestFile(admin_cfg, admin_cfg_head_ + "admin\t" + password_ + "\t" + Rights() + "\r\n");
    ratsim::SimulatorOptions options = Options();
    options.admin_cfg_path = admin_cfg;
    sim_ = std::make_unique<ratsim::Simulator>(std::move(options));
    absl::StatusOr<int> port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.status();
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = dir_.Sub("jo");
                  c.RATHost = "127.0.0.1";
                  c.RATPort = *port;
                  c.RATUser = "admin";
                  MoreSettings(c);
                }).ok());
  }

  // The job queue stops first, so no job opens the connection again once it
  // is closed.
  void TearDown() override {
    ResetJobQueueForTesting();
    sharedRat().close();
    if (sim_ != nullptr) sim_->Stop();
    ResetConfigForTesting();
    ClearLogForTesting();
  }

  // The commands the simulator received, in order, without those of status
  // reads ("GET GAMESTATE", "MISSION LIST", "PLAYER LIST", "CHAT GET") and
  // without `also_skipped`.
  std::vector<std::string> ReceivedWithoutStatusReads(
      std::initializer_list<std::string_view> also_skipped = {}) const {
    static constexpr std::string_view kStatusReads[] = {"GET GAMESTATE", "MISSION LIST",
                                                        "PLAYER LIST", "CHAT GET"};
    const auto skipped = [&](const std::string& c) {
      return std::find(std::begin(kStatusReads), std::end(kStatusReads), c) !=
                 std::end(kStatusReads) ||
             std::find(also_skipped.begin(), also_skipped.end(), c) != also_skipped.end();
    };
    std::vector<std::string> out;
    for (const std::string& c : sim_->ReceivedTexts()) {
      if (!skipped(c)) out.push_back(c);
    }
    return out;
  }

  TempDir dir_;
  ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  std::unique_ptr<ratsim::Simulator> sim_;

 private:
  const std::string password_;
  const std::string admin_cfg_head_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_SIMULATED_GAME_FIXTURE_H_
