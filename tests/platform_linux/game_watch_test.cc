// The game watcher against stand-in game processes started and ended behind
// the program's back: it must notice both within its second (polled here with
// a generous bound), and let go of a process that stops being the game.
#include "platform_linux/game_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "platform_linux/run_program.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ProcText;
using ::dmk::testing::TempDir;

class GameWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string marker = dir_.path();
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(ProcText(pid, "cmdline"), marker); });
    std::filesystem::copy_file("/bin/sleep", Exe());
  }
  void TearDown() override {
    End();
    SetGameProcessFilterForTesting(nullptr);
  }

  std::string Exe() const { return dir_.Sub("JointOps.exe"); }

  void Start(std::vector<std::string> argv) {
    SpawnSpec launch;
    launch.argv = std::move(argv);
    absl::StatusOr<pid_t> pid = SpawnProgram(launch);
    ASSERT_TRUE(pid.ok()) << pid.status();
    pid_ = *pid;
  }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // True when the watcher gives `want` before a generous deadline.
  static bool Answers(bool want) {
    return testing::Eventually([want] { return gameRunningWatched() == want; }, absl::Seconds(60),
                               absl::Milliseconds(20));
  }

  TempDir dir_;
  pid_t pid_ = -1;
};

TEST_F(GameWatchTest, SeesTheGameStartAndEndOutsideTheProgram) {
  EXPECT_TRUE(Answers(false));
  for (int round = 0; round < 2; ++round) {
    Start({Exe(), "300"});
    EXPECT_TRUE(Answers(true));
    // Held while it runs: the answer stays yes over several looks.
    absl::SleepFor(absl::Seconds(1));
    EXPECT_TRUE(gameRunningWatched());
    End();
    EXPECT_TRUE(Answers(false));
  }
}

TEST_F(GameWatchTest, LetsGoOfAProcessThatStopsBeingTheGame) {
  // The same process first runs with the game's name, then replaces itself
  // with another program under the same process id.
  Start({"/bin/sh", "-c", "sleep 3; exec sleep 300", Exe()});
  EXPECT_TRUE(Answers(true));
  EXPECT_TRUE(Answers(false));
  EXPECT_EQ(kill(pid_, 0), 0) << "the process itself still runs";
}

}  // namespace
}  // namespace dmk
