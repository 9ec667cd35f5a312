/*
 * Makes a copy of sleep pass for the game. The constructor copies it in as JointOps.exe and
 * narrows game-process detection to command lines that contain the folder. Start launches it and
 * waits for detection. The destructor kills and reaps every launched copy, then removes the
 * filter.
 */
#include "testing/stand_in_game.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "platform_linux/run_program.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

StandInGame::StandInGame(const std::string& folder) : folder_(folder) {
  std::filesystem::copy_file("/bin/sleep", folder_ + "/JointOps.exe");
  // The filter keeps its own copy of the path rather than reading it through this object.
  const std::string marker = folder_;
  SetGameProcessFilterForTesting(
      [marker](int pid) { return absl::StrContains(ProcText(pid, "cmdline"), marker); });
}

StandInGame::~StandInGame() {
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  SetGameProcessFilterForTesting(nullptr);
}

void StandInGame::Start() {
  SpawnSpec launch;
  launch.argv = {folder_ + "/JointOps.exe", "300"};
  absl::StatusOr<pid_t> pid = SpawnProgram(launch);
  ASSERT_TRUE(pid.ok()) << pid.status();
  children_.push_back(*pid);
  // Fails the test rather than hanging when the stand-in is never seen.
  ASSERT_TRUE(Eventually([] { return !joPIDs().empty(); }, absl::Seconds(60)))
      << "the stand-in game " << folder_ << "/JointOps.exe never showed up as the game";
}

}  // namespace dmk::testing
