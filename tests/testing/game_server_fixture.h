// A game server for the tests of the job queue, the admin actions and the
// endpoints that reach Remote Admin: the simulator on loopback, a game folder
// with admin.cfg, settings pointing at both, a stand-in JointOps.exe process
// and the worker running. Everything lives in a temporary folder that is also
// the data folder and the home folder.
#ifndef DMK_TESTING_GAME_SERVER_FIXTURE_H_
#define DMK_TESTING_GAME_SERVER_FIXTURE_H_

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "platform_linux/run_program.h"
#include "ratnet/rat_conn.h"
#include "ratsim/simulator.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "server/session.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

inline constexpr char kGamePassword[] = "hunter22";

class GameServerTest : public ::testing::Test {
 protected:
  // The rights of the "admin" account in admin.cfg ("FF" may chat).
  virtual std::string Rights() const { return "FF"; }
  virtual ratsim::SimulatorOptions Options() const {
    ratsim::SimulatorOptions o;
    o.world.maps = 5;
    o.world.chat_lines = 3;
    return o;
  }

  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    ResetJobQueueForTesting();
    ResetSessionsForTesting();
    ReloadSpeedFactorForTesting();
    const std::string marker = dir_.Sub("game");
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(ProcText(pid, "cmdline"), marker); });
    std::filesystem::create_directories(dir_.Sub("game"));
    std::filesystem::copy_file("/bin/sleep", GameExe());
    WriteTestFile(dir_.Sub("jo/admin.cfg"),
                  "// accounts\r\nadmin\t" + std::string(kGamePassword) + "\t" + Rights() + "\r\n");
    ratsim::SimulatorOptions options = Options();
    options.admin_cfg_path = dir_.Sub("jo/admin.cfg");
    sim_ = std::make_unique<ratsim::Simulator>(std::move(options));
    absl::StatusOr<int> port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.status();
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = dir_.Sub("jo");
                  c.RATHost = "127.0.0.1";
                  c.RATPort = *port;
                  c.RATUser = "admin";
                }).ok());
    StartWorkerForTesting();
  }

  void TearDown() override {
    ResetJobQueueForTesting();
    sharedRat().close();
    sim_->Stop();
    StopGame();
    for (int pid : joPIDs()) kill(pid, SIGKILL);  // started by the fake start script
    SetGameProcessFilterForTesting(nullptr);
    ResetSessionsForTesting();
    ResetConfigForTesting();
    ClearLogForTesting();
  }

  // The stand-in game: a copy of sleep named JointOps.exe in the test folder.
  std::string GameExe() const { return dir_.Sub("game/JointOps.exe"); }

  void StartGame() {
    SpawnSpec launch;
    launch.argv = {GameExe(), "300"};
    absl::StatusOr<pid_t> pid = SpawnProgram(launch);
    ASSERT_TRUE(pid.ok()) << pid.status();
    game_pid_ = *pid;
    // Wait until the child runs the game program (joPIDs sees it).
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (joPIDs().empty() && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(5));
    ASSERT_FALSE(joPIDs().empty());
  }

  void StopGame() {
    if (game_pid_ <= 0) return;
    kill(game_pid_, SIGKILL);
    waitpid(game_pid_, nullptr, 0);
    game_pid_ = -1;
  }

  // Waits (with a generous deadline) until the worker has nothing to do.
  static void WaitIdle() { ASSERT_TRUE(WaitForIdleForTesting(absl::Seconds(120))); }

  // Polls until `done` holds; false when the generous deadline passed. Every
  // millisecond: some callers wait for a job that is current only briefly.
  template <typename F>
  static bool Eventually(F done) {
    return testing::Eventually(std::move(done), absl::Seconds(60), absl::Milliseconds(1));
  }

  // Queues a job through the validation the endpoint uses.
  void Queue(const std::string& name, const Json& args) {
    absl::StatusOr<Json> cleaned = validateAction(name, args);
    ASSERT_TRUE(cleaned.ok()) << name << ": " << cleaned.status();
    enqueue(name, kGamePassword, *cleaned);
  }

  // The commands the simulator received, without the guard and the commands
  // of status refreshes.
  std::vector<std::string> ActionCommands() {
    std::vector<std::string> out;
    for (const std::string& c : sim_->ReceivedTexts()) {
      if (c == "GET GAMESTATE" || c == "MISSION LIST" || c == "PLAYER LIST" ||
          c == "GET GAMESETTINGS" || c == "CHAT GET") {
        continue;
      }
      out.push_back(c);
    }
    return out;
  }

  int CountReceived(const std::string& command) {
    const std::vector<std::string> all = sim_->ReceivedTexts();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
  }

  // The texts of the activity log, oldest first.
  static std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    for (const LogEntry& e : LogSnapshot()) out.push_back(e.Kind + " " + e.Text);
    return out;
  }

  TempDir dir_;
  ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
  ScopedEnv home_{"HOME", dir_.Sub("home")};
  ScopedEnv speed_{"DMK_RAT_SPEED", "0.001"};
  std::unique_ptr<ratsim::Simulator> sim_;
  pid_t game_pid_ = -1;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_GAME_SERVER_FIXTURE_H_
