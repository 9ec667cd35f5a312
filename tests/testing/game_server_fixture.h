// A game server for the tests of the job queue, the admin actions and the
// endpoints that reach Remote Admin: the simulator on loopback, a game folder
// with admin.cfg, settings pointing at both, a stand-in JointOps.exe process
// and the worker running. Everything lives in a temporary folder that is also
// the data folder and the home folder; the simulator, admin.cfg and the
// settings come from SimulatedGameTest.
#ifndef DMK_TESTING_GAME_SERVER_FIXTURE_H_
#define DMK_TESTING_GAME_SERVER_FIXTURE_H_

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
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
#include "ratsim/simulator.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "server/session.h"
#include "testing/eventually.h"
#include "testing/simulated_game_fixture.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

inline constexpr char kGamePassword[] = "hunter22";

class GameServerTest : public SimulatedGameTest {
 protected:
  GameServerTest() : SimulatedGameTest(kGamePassword, "// accounts\r\n") {}

  ratsim::SimulatorOptions Options() const override {
    ratsim::SimulatorOptions o = SimulatedGameTest::Options();
    o.world.chat_lines = 3;
    return o;
  }

  void SetUp() override {
    ResetSessionsForTesting();
    ReloadSpeedFactorForTesting();
    const std::string marker = dir_.Sub("game");
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(ProcText(pid, "cmdline"), marker); });
    std::filesystem::create_directories(dir_.Sub("game"));
    std::filesystem::copy_file("/bin/sleep", GameExe());
    SimulatedGameTest::SetUp();
    if (HasFatalFailure()) return;
    StartWorkerForTesting();
  }

  void TearDown() override {
    SimulatedGameTest::TearDown();
    StopGame();
    for (int pid : joPIDs()) kill(pid, SIGKILL);  // started by the fake start script
    SetGameProcessFilterForTesting(nullptr);
    ResetSessionsForTesting();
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
    return ReceivedWithoutStatusReads({"GET GAMESETTINGS"});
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

  ScopedEnv speed_{"DMK_RAT_SPEED", "0.001"};
  pid_t game_pid_ = -1;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_GAME_SERVER_FIXTURE_H_
