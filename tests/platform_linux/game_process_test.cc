/*
 * Exercises finding, starting and stopping the game's processes on Linux. GameProcessTest installs
 * a filter so joPIDs only looks at processes whose command line holds the test's temporary folder.
 * It also copies sleep under the game's file name, so a harmless process matches the game.
 * Children started through SpawnProgram are kept in children_, and TearDown kills them and
 * anything joPIDs still reports, then removes the filter. Environment variables steer the code
 * under test. DMK_FAKE_START and DMK_FAKE_STOP swap the real commands for a given script, and HOME
 * decides where jo-start.sh, jo-stop.sh and .wine-jo are looked for.
 */
#include "platform_linux/game_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ProcText;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::Contains;
using ::testing::Not;

// ASSERT_EQ inside a void helper only returns from this helper on failure. The calling test
// records the failure but keeps running.
void MakeExecutable(const std::string& path, const std::string& content) {
  WriteTestFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Stand-in game processes live in a temporary folder; joPIDs is limited to
// processes whose command line names that folder, so the tests never see,
// signal or wait for anything they did not start.
class GameProcessTest : public ::testing::Test {
 protected:
  // The marker is captured by value, so the filter does not depend on the fixture's string once
  // SetUp returns.
  void SetUp() override {
    const std::string marker = dir_.path();
    SetGameProcessFilterForTesting(
        [marker](int pid) { return absl::StrContains(ProcText(pid, "cmdline"), marker); });
    // Copying the binary keeps sleep's behaviour but makes the executable's own path end in
    // JointOps.exe, which is what the matching looks for.
    std::filesystem::copy_file("/bin/sleep", Sleeper());
    std::filesystem::create_directories(home_.Sub("game"));
  }
  void TearDown() override {
    // Processes that joPIDs reports but are not direct children, such as those launched by
    // startJO, are killed here. Direct children are then killed and reaped, so no zombies outlive
    // the test.
    for (int pid : joPIDs()) kill(pid, SIGKILL);
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    SetGameProcessFilterForTesting(nullptr);
  }

  // A copy of sleep named like the game.
  std::string Sleeper() const { return dir_.Sub("JointOps.exe"); }

  // On a failed spawn this records a test failure and returns -1. A good pid is kept in children_
  // so TearDown can clean it up.
  pid_t Start(std::vector<std::string> argv) {
    SpawnSpec launch;
    launch.argv = std::move(argv);
    absl::StatusOr<pid_t> pid = SpawnProgram(launch);
    EXPECT_TRUE(pid.ok()) << pid.status();
    if (!pid.ok()) return -1;
    children_.push_back(*pid);
    return *pid;
  }

  // Waits for a started child and returns the signal that ended it (0 if none).
  int EndSignal(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Dropping the reaped pid keeps TearDown from signalling or waiting on an id that the system
    // may already have reused.
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  TempDir dir_;
  TempDir home_;
  std::vector<pid_t> children_;
};

// The cases require a match, in any letter case, on the program the line runs, whether that is the
// first word or a word handed to wine or sh. A longer name such as JointOps.exe.log does not
// match, and neither does a shorter one, an option spelling, or a name glued to another word by a
// space inside argv0.
TEST_F(GameProcessTest, CommandLineMatching) {
  const std::string d = dir_.path();
  // bash's "exec -a" sets the whole visible command line of the sleeper.
  struct Case {
    std::string argv0;
    bool game;
  } cases[] = {
      {d + "/Z:\\home\\u\\jo\\JOINTOPS.EXE /w /serveonly", true},
      {d + "/jointops.exe", true},
      {d + "/dunmark --jointops.exe", false},
      {d + "/Brennock JointOps.exe", false},
      {d + "/JointOps.ex", false},
      // Wine and start scripts name the program itself, however it is written.
      {d + "/wine C:\\Games\\JO\\JointOps.exe /w /serveonly", true},
      {d + "/\"C:\\Program Files\\JO\\JointOps.exe\" /w", true},
      {d + "/bin/sh -c cd /home/u/jo && exec wine JointOps.exe /w", true},
      // Programs that merely mention a file of the game are not the game.
      {d + "/tail -f /home/u/jo/JointOps.exe.log", false},
      {d + "/vim /home/u/jo/jointops.exe.cfg", false},
      {d + "/less /home/u/notes-on-jointops.exe-crashes.txt", false},
      {d + "/cp JointOps.exe-backup.zip /mnt/usb", false},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    // Bash gets the case string as $0. exec -a then gives sleep that whole string, spaces
    // included, as its single argv[0].
    pids.push_back(Start({"bash", "-c", "exec -a \"$0\" sleep 300", c.argv0}));
  }
  // Wait until every child has replaced bash with sleep.
  for (pid_t pid : pids) {
    while (!absl::StartsWith(ProcText(pid, "cmdline"), d)) usleep(10000);
  }
  // A single scan is checked against every case at once.
  std::vector<int> found = joPIDs();
  for (size_t i = 0; i < pids.size(); ++i) {
    if (cases[i].game) {
      EXPECT_THAT(found, Contains(pids[i])) << cases[i].argv0;
    } else {
      EXPECT_THAT(found, Not(Contains(pids[i]))) << cases[i].argv0;
    }
  }
  // Sorted as text.
  std::vector<std::string> as_text;
  // Sorting as text puts pid 100 before pid 99, because "100" < "99" compares character by
  // character.
  for (int pid : found) as_text.push_back(absl::StrCat(pid));
  EXPECT_TRUE(std::is_sorted(as_text.begin(), as_text.end()));
}

// Starts the same command line as user and group 65534 and as this user. Only this user's copy may
// be reported.
TEST_F(GameProcessTest, AnotherUsersGameNeverCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const std::string argv0 = dir_.Sub("JointOps.exe");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is set before the user, because once the user id is dropped the process can no
    // longer change its group. Exit code 126 marks that drop failing.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl("/bin/bash", "bash", "-c", "exec -a \"$0\" sleep 300", argv0.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  children_.push_back(pid);
  pid_t own = Start({"bash", "-c", "exec -a \"$0\" sleep 300", argv0});
  // The deadline keeps the loop from spinning forever when a child never reaches sleep, for
  // example after exiting with 126.
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  for (pid_t p : {pid, own}) {
    while (!absl::StartsWith(ProcText(p, "cmdline"), argv0)) {
      ASSERT_LT(absl::Now(), deadline) << "process " << p << " did not start";
      usleep(10000);
    }
  }
  std::vector<int> found = joPIDs();
  EXPECT_THAT(found, Contains(own));
  EXPECT_THAT(found, Not(Contains(pid)));
}

TEST_F(GameProcessTest, ScriptThatExecsTheGameIsFoundOnceItDoes) {
  // Scans remember what they read per process; a start script that replaces
  // itself with the game keeps its id and must still be noticed.
  const std::string script = dir_.Sub("start.sh");
  // The script blocks on read until the test writes a line. It then execs the game copy under the
  // same process id.
  MakeExecutable(script, "#!/bin/sh\nread line\nexec \"$(dirname \"$0\")/JointOps.exe\" 300\n");
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The pipe's read end becomes the child's standard input. Closing the child's copy of the
    // write end lets read see end of file once the parent closes its own copy.
    dup2(to_child[0], 0);
    close(to_child[1]);
    execl("/bin/sh", "/bin/sh", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  children_.push_back(pid);
  while (!absl::StrContains(ProcText(pid, "cmdline"), "start.sh")) usleep(10000);
  // Twice while it is the script, so that its verdict is remembered.
  EXPECT_THAT(joPIDs(), Not(Contains(pid)));
  EXPECT_THAT(joPIDs(), Not(Contains(pid)));
  // Writing one line releases the script's read, and it execs into the game.
  ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
  close(to_child[1]);
  while (!absl::StrContains(ProcText(pid, "cmdline"), "JointOps.exe")) usleep(10000);
  EXPECT_THAT(joPIDs(), Contains(pid));
}

// stopJO sends SIGTERM first. Plain sleep dies from it, so waitpid reports SIGTERM as the ending
// signal.
TEST_F(GameProcessTest, StopTerminatesTheGame) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_STOP", nullptr);
  pid_t game = Start({Sleeper(), "300"});
  while (joPIDs().empty()) usleep(10000);
  EXPECT_THAT(joPIDs(), Contains(game));
  ASSERT_TRUE(stopJO().ok());
  EXPECT_EQ(EndSignal(game), SIGTERM);
  EXPECT_TRUE(joPIDs().empty());
}

// Bash sets TERM to ignored and then execs the game copy. stopJO must then fall back to SIGKILL
// after its wait, and the status shows SIGKILL.
TEST_F(GameProcessTest, StopKillsAGameThatIgnoresTerm) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_STOP", nullptr);
  // An ignored signal stays ignored across exec.
  pid_t game = Start({"bash", "-c", "trap '' TERM; exec \"$0\" 300", Sleeper()});
  while (!absl::StartsWith(ProcText(game, "cmdline"), Sleeper())) usleep(10000);
  ASSERT_TRUE(stopJO().ok());  // about 10 s
  EXPECT_EQ(EndSignal(game), SIGKILL);
}

// When HOME holds an executable jo-stop.sh, stopJO runs it and sends no signal of its own. SIGINT
// as the ending signal, together with the touched file, shows the script did the work.
TEST_F(GameProcessTest, StopScriptRunsInsteadOfSignals) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_STOP", nullptr);
  pid_t game = Start({Sleeper(), "300"});
  while (joPIDs().empty()) usleep(10000);
  MakeExecutable(home_.Sub("jo-stop.sh"),
                 absl::StrCat("#!/bin/sh\nkill -INT ", game, "\ntouch \"$HOME/stopped\"\n"));
  ASSERT_TRUE(stopJO().ok());
  EXPECT_EQ(EndSignal(game), SIGINT);
  EXPECT_TRUE(FileExists(home_.Sub("stopped")));
}

// A fake script that exits nonzero is reported as "exit status N". A script that cannot be
// launched gives "start <path>: " followed by the system error.
TEST_F(GameProcessTest, FakeStartAndStop) {
  MakeExecutable(dir_.Sub("ok.sh"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  MakeExecutable(dir_.Sub("fail.sh"), "#!/bin/sh\nexit 3\n");
  {
    ScopedEnv fake("DMK_FAKE_START", dir_.Sub("ok.sh"));
    EXPECT_TRUE(startJO(home_.Sub("game")).ok());
    EXPECT_TRUE(FileExists(dir_.Sub("ok.sh.ran")));
  }
  {
    ScopedEnv fake("DMK_FAKE_START", dir_.Sub("fail.sh"));
    EXPECT_EQ(std::string(startJO(home_.Sub("game")).message()), "exit status 3");
  }
  {
    ScopedEnv fake("DMK_FAKE_STOP", dir_.Sub("fail.sh"));
    EXPECT_EQ(std::string(stopJO().message()), "exit status 3");
  }
  {
    ScopedEnv fake("DMK_FAKE_STOP", dir_.Sub("missing.sh"));
    EXPECT_TRUE(absl::StartsWith(stopJO().message(), "start " + dir_.Sub("missing.sh") + ": "));
  }
}

// Reads a NAME=value environment dump written by a stand-in.
std::set<std::string> EnvLines(const std::string& text) {
  // A set drops order and duplicates, so callers can test only whether a line is present. The pwd
  // line becomes an entry too.
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  return {lines.begin(), lines.end()};
}

// The start script must run with the game folder as its working directory. It gets DISPLAY, an
// XAUTHORITY entry even when that variable is unset (as an empty value), and no WINEPREFIX,
// although HOME/.wine-jo exists.
TEST_F(GameProcessTest, StartScriptGetsDesktopFolderAndNewSession) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_START", nullptr);
  ScopedEnv display("DISPLAY", ":42");
  ScopedEnv xauth("XAUTHORITY", nullptr);
  std::filesystem::create_directories(home_.Sub(".wine-jo"));
  MakeExecutable(
      home_.Sub("jo-start.sh"),
      absl::StrCat("#!/bin/sh\n{ pwd; env; } > \"$HOME/started.txt\"\nexec ", Sleeper(), " 300\n"));
  ASSERT_TRUE(startJO(home_.Sub("game")).ok());
  // joPIDs is read as soon as startJO returns and must already list exactly one game: the sleeper
  // the script exec'd into.
  std::vector<int> games = joPIDs();
  ASSERT_EQ(games.size(), 1u);
  const int pid = games[0];
  std::string out = ReadTestFile(home_.Sub("started.txt"));
  EXPECT_TRUE(absl::StartsWith(out, home_.Sub("game") + "\n")) << out;
  std::set<std::string> env = EnvLines(out);
  EXPECT_THAT(env, Contains("DISPLAY=:42"));
  EXPECT_THAT(env, Contains("XAUTHORITY="));
  for (const std::string& line : env) EXPECT_FALSE(absl::StartsWith(line, "WINEPREFIX=")) << line;
  // Leader of its own session, standard streams on the null device.
  std::vector<std::string> stat =
      absl::StrSplit(ProcText(pid, "stat").substr(ProcText(pid, "stat").rfind(')') + 2), ' ');
  EXPECT_EQ(stat[3], absl::StrCat(pid));  // session id
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink(absl::StrCat("/proc/", pid, "/fd/", fd)), "/dev/null");
  }
  ASSERT_TRUE(stopJO().ok());
  EXPECT_TRUE(joPIDs().empty());
}

// With no start script, startJO runs "setsid wine JointOps.exe /w /serveonly" in the game folder
// with WINEPREFIX set to HOME/.wine-jo. Writing s.tmp and then renaming it makes setsid.txt appear
// complete, so the wait below never reads half a record.
TEST_F(GameProcessTest, BuiltInCommandRunsSetsidWineWithPrefix) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_START", nullptr);
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv xauth("XAUTHORITY", "/x/auth");
  std::filesystem::create_directories(home_.Sub(".wine-jo"));
  // A stand-in setsid first on PATH records how it was called.
  MakeExecutable(dir_.Sub("bin/setsid"),
                 absl::StrCat("#!/bin/sh\n{ echo \"$@\"; pwd; env; } > \"$HOME/s.tmp\"\n"
                              "mv \"$HOME/s.tmp\" \"$HOME/setsid.txt\"\nexec ",
                              Sleeper(), " 300\n"));
  ScopedEnv path("PATH", dir_.Sub("bin") + ":" + std::getenv("PATH"));
  ASSERT_TRUE(startJO(home_.Sub("game")).ok());
  // The stand-in's own command line already counts as the game, so startJO
  // may return before it has written its record.
  while (!FileExists(home_.Sub("setsid.txt"))) usleep(10000);
  std::string out = ReadTestFile(home_.Sub("setsid.txt"));
  EXPECT_TRUE(absl::StartsWith(out, "wine JointOps.exe /w /serveonly\n" + home_.Sub("game") + "\n"))
      << out;
  std::set<std::string> env = EnvLines(out);
  EXPECT_THAT(env, Contains("DISPLAY=:7"));
  EXPECT_THAT(env, Contains("XAUTHORITY=/x/auth"));
  EXPECT_THAT(env, Contains("WINEPREFIX=" + home_.Sub(".wine-jo")));
  ASSERT_TRUE(stopJO().ok());
}

// With PATH holding only an empty folder, setsid cannot be found, and that launch error is what
// startJO returns.
TEST_F(GameProcessTest, MissingSetsidIsTheStartError) {
  ScopedEnv home("HOME", home_.path());
  ScopedEnv no_fake("DMK_FAKE_START", nullptr);
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv path("PATH", dir_.Sub("empty-bin"));
  absl::Status s = startJO(home_.Sub("game"));
  EXPECT_EQ(std::string(s.message()), "start setsid: no such file or directory");
}

// desktopEnv gives a DISPLAY and XAUTHORITY pair, and takes it from this process's own environment
// when DISPLAY is set. An unset XAUTHORITY still yields "XAUTHORITY=".
TEST_F(GameProcessTest, DesktopFromOwnEnvironmentOrAnotherProcess) {
  {
    ScopedEnv display("DISPLAY", ":3");
    ScopedEnv xauth("XAUTHORITY", nullptr);
    auto pair = desktopEnv();
    ASSERT_TRUE(pair.has_value());
    EXPECT_THAT(*pair, ::testing::ElementsAre("DISPLAY=:3", "XAUTHORITY="));
  }
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv no_fake("DMK_FAKE_START", nullptr);
  // With DISPLAY unset, desktopEnv searches this user's other processes. Only when none has a
  // desktop does startJO fail, and it fails before running the start script.
  if (!desktopEnv().has_value()) {
    // No process of this user has a desktop: starting fails and starts nothing.
    ScopedEnv home("HOME", home_.path());
    MakeExecutable(home_.Sub("jo-start.sh"), "#!/bin/sh\ntouch \"$HOME/ran\"\n");
    EXPECT_EQ(std::string(startJO(home_.Sub("game")).message()),
              "no desktop session found. Log in to the server through Remote Desktop first, then "
              "start the server");
    EXPECT_FALSE(FileExists(home_.Sub("ran")));
  }
  // A process of this user with a desktop in its environment is found.
  SpawnSpec launch;
  launch.argv = {"sleep", "300"};
  launch.extra_env = {"DISPLAY=:77", "XAUTHORITY=/tmp/xa"};
  absl::StatusOr<pid_t> helper = SpawnProgram(launch);
  ASSERT_TRUE(helper.ok());
  children_.push_back(*helper);
  while (!absl::StrContains(ProcText(*helper, "environ"), "DISPLAY=:77")) usleep(10000);
  // Other processes of this user may also carry a DISPLAY and be found first, so only the DISPLAY=
  // prefix is checked, not ":77".
  auto pair = desktopEnv();
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(absl::StartsWith((*pair)[0], "DISPLAY="));
  kill(*helper, SIGKILL);
}

// Run in a child whose own command line holds "jointops.exe" (see below).
TEST(GameProcessOwnTest, OwnProcessNeverCounts) {
  if (std::getenv("DMK_OWN_PROCESS_CHECK") == nullptr) GTEST_SKIP() << "runs inside the test below";
  std::string self = ReadTestFile("/proc/self/cmdline");
  ASSERT_TRUE(absl::StrContains(absl::AsciiStrToLower(self), "jointops.exe"));
  EXPECT_THAT(joPIDs(), Not(Contains(getpid())));
}

TEST(GameProcessOwnTest, RunsTheOwnProcessCheck) {
  if (std::getenv("DMK_OWN_PROCESS_CHECK") != nullptr) GTEST_SKIP();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_FALSE(absl::StrContains(absl::AsciiStrToLower(self), "dunmark"));
  SpawnSpec launch;
  launch.argv = {self, "--gtest_filter=GameProcessOwnTest.OwnProcessNeverCounts", "JointOps.exe"};
  launch.search_path = false;
  launch.extra_env = {"DMK_OWN_PROCESS_CHECK=1"};
  EXPECT_TRUE(RunProgram(launch).ok());
}

}  // namespace
}  // namespace dmk
