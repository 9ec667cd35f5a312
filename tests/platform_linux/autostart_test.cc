/*
 * Checks how the Linux autostart code builds the text of a user service unit and quotes the
 * program path in it, and how enabling, disabling and the enabled check drive systemctl.
 * AutostartTest points HOME at a temporary folder and puts its own systemctl script first on PATH.
 * That script records every call in calls.txt, and its exit status can be chosen per subcommand.
 * The enabled answer is cached, so tests call ForgetAutostartAnswerForTesting before each fresh
 * question. With DMK_DATA set, autostart is only a flag held in memory, and nothing reaches disk
 * or systemctl.
 */
#include "platform_linux/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform_linux/run_program.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;

const char kUnitForSimplePath[] =
    "[Unit]\n"
    "Description=Dunmark (web page for Joint Operations server admin)\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/opt/dmk/dunmark --background\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The first check compares the whole unit for a plain path. The cases then show the quoting rules.
// A path with a space is wrapped in double quotes. A percent sign is doubled, since the service
// manager reads % as a specifier. Dollar and semicolon pass through unchanged.
TEST(ServiceUnitTextTest, QuotingOfTheProgramPath) {
  EXPECT_EQ(*serviceUnitText("/opt/dmk/dunmark"), kUnitForSimplePath);
  struct Case {
    std::string path, exec_start;
  } cases[] = {
      {"/home/u/My Apps/dunmark", "ExecStart=\"/home/u/My Apps/dunmark\" --background\n"},
      {"/home/u/100%/dunmark", "ExecStart=/home/u/100%%/dunmark --background\n"},
      {"/home/u/a$b;c/dunmark", "ExecStart=/home/u/a$b;c/dunmark --background\n"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> text = serviceUnitText(c.path);
    ASSERT_TRUE(text.ok()) << c.path;
    EXPECT_TRUE(absl::StrContains(*text, c.exec_start)) << *text;
  }
  // Double quote, single quote, backslash, newline and tab have no accepted form, so a path
  // holding any of them gives an error status instead of a unit.
  for (const char* bad : {"/a\"b", "/a'b", "/a\\b", "/a\nb", "/a\tb"}) {
    EXPECT_FALSE(serviceUnitText(bad).ok()) << bad;
  }
}

// A stand-in systemctl first on PATH that appends its arguments to a file and
// exits with the status written in "$HOME/rc.<first command>" (0 when missing).
class AutostartTest : public ::testing::Test {
 protected:
  // The script reads $2 as the subcommand because every call starts with --user. So rc.enable
  // decides the exit status of "systemctl --user enable dunmark.service".
  void SetUp() override {
    WriteTestFile(bin_.Sub("systemctl"),
                  "#!/bin/sh\n"
                  "echo \"$@\" >> \"$HOME/calls.txt\"\n"
                  "rc=0\n"
                  "[ -f \"$HOME/rc.$2\" ] && rc=$(cat \"$HOME/rc.$2\")\n"
                  "exit $rc\n");
    // Without the execute bit, the PATH lookup could not run the script, and every call would fail
    // as if systemctl were absent.
    ASSERT_EQ(chmod(bin_.Sub("systemctl").c_str(), 0755), 0);
  }
  std::string Calls() { return ReadTestFile(home_.Sub("calls.txt")); }

  // Members are built in declaration order, so both temporary folders exist before the ScopedEnv
  // members below read their paths.
  TempDir home_;
  TempDir bin_;
  ScopedEnv home_env_{"HOME", home_.path()};
  // Unsetting DMK_DATA selects the real path: a unit file under HOME plus systemctl calls, rather
  // than the in-memory flag.
  ScopedEnv data_env_{"DMK_DATA", nullptr};
  ScopedEnv path_env_{"PATH", bin_.path() + ":" + std::getenv("PATH")};
};

// Enabling writes the unit first, then runs daemon-reload before enable so the manager sees the
// new file. Disabling runs only disable.
TEST_F(AutostartTest, OnWritesTheUnitAndEnables) {
  ASSERT_TRUE(setAutostart(true).ok());
  const std::string unit = home_.Sub(".config/systemd/user/dunmark.service");
  EXPECT_EQ(servicePath(), unit);
  // The unit names the running test binary, read through /proc/self/exe, so the expected text is
  // built from that same path.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(ReadTestFile(unit), *serviceUnitText(exe));
  EXPECT_EQ(Calls(), "--user daemon-reload\n--user enable dunmark.service\n");

  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_TRUE(FileExists(unit));  // the file stays
  EXPECT_TRUE(absl::EndsWith(Calls(), "--user disable dunmark.service\n"));
}

// An is-enabled exit status of 0 means enabled. Status 1, or a systemctl that cannot be started at
// all, means not enabled.
TEST_F(AutostartTest, EnabledFollowsTheManagersAnswer) {
  ForgetAutostartAnswerForTesting();
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(Calls(), "--user is-enabled --quiet dunmark.service\n");
  WriteTestFile(home_.Sub("rc.is-enabled"), "1");
  ForgetAutostartAnswerForTesting();
  EXPECT_FALSE(autostartEnabled());
  ScopedEnv no_path("PATH", bin_.Sub("nothing-here"));
  ForgetAutostartAnswerForTesting();
  EXPECT_FALSE(autostartEnabled());
}

// The cached answer is dropped when anything is written to default.target.wants, even an unrelated
// file such as other.service, and also after any setAutostart call.
TEST_F(AutostartTest, AnswerIsKeptUntilTheUnitOrItsLinksChange) {
  ForgetAutostartAnswerForTesting();
  EXPECT_TRUE(autostartEnabled());
  EXPECT_TRUE(autostartEnabled());
  // Polls in a row ask the user manager once.
  EXPECT_EQ(Calls(), "--user is-enabled --quiet dunmark.service\n");
  // A link made in the wants folder (as enabling does) is noticed at once.
  WriteTestFile(home_.Sub("rc.is-enabled"), "1");
  WriteTestFile(home_.Sub(".config/systemd/user/default.target.wants/other.service"), "");
  EXPECT_FALSE(autostartEnabled());
  // So is our own switch, even when it fails.
  WriteTestFile(home_.Sub("rc.is-enabled"), "0");
  // Disable fails with status 1. The cache is still dropped, so the next poll asks again, gets
  // status 0 from is-enabled, and reports enabled.
  WriteTestFile(home_.Sub("rc.disable"), "1");
  EXPECT_FALSE(setAutostart(false).ok());
  EXPECT_TRUE(autostartEnabled());
}

// Both error messages begin with the full systemctl command. An exit failure ends in "exit status
// N"; a launch failure ends in "start systemctl:" and the system error.
TEST_F(AutostartTest, Failures) {
  WriteTestFile(home_.Sub("rc.enable"), "1");
  EXPECT_EQ(std::string(setAutostart(true).message()),
            "systemctl --user enable dunmark.service: exit status 1");
  {
    ScopedEnv no_path("PATH", bin_.Sub("nothing-here"));
    EXPECT_EQ(
        std::string(setAutostart(false).message()),
        "systemctl --user disable dunmark.service: start systemctl: no such file or directory");
  }
  // A unit folder that cannot be made stops before systemctl runs.
  std::filesystem::remove_all(home_.Sub(".config"));
  std::filesystem::remove(home_.Sub("calls.txt"));
  // A plain file named .config stops the unit folder from being made. Removing calls.txt
  // beforehand means its absence proves systemctl was never called.
  WriteTestFile(home_.Sub(".config"), "a file in the way");
  EXPECT_FALSE(setAutostart(true).ok());
  EXPECT_FALSE(FileExists(home_.Sub("calls.txt")));
}

TEST_F(AutostartTest, DataOverrideKeepsAFlagInMemory) {
  TempDir data;
  ScopedEnv env("DMK_DATA", data.path());
  EXPECT_FALSE(autostartEnabled());
  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(autostartEnabled());
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(FileExists(servicePath()));
  EXPECT_FALSE(FileExists(home_.Sub("calls.txt")));
}

// Hands generated units to systemd-analyze verify, and skips when that tool cannot run. The second
// name adds a subfolder with a space, a percent sign and a dollar sign, so the verifier itself
// judges the quoting. Copying /bin/true gives ExecStart a real executable to point at.
TEST(ServiceUnitVerifyTest, SystemdAcceptsTheUnit) {
  SpawnSpec probe;
  probe.argv = {"systemd-analyze", "--version"};
  if (!RunProgram(probe).ok()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  for (const std::string& name : {std::string("plain"), std::string("My Apps/dun 100%mark$x")}) {
    const std::string exe = dir.Sub(name);
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    std::filesystem::copy_file("/bin/true", exe);
    const std::string unit = dir.Sub("dunmark.service");
    WriteTestFile(unit, *serviceUnitText(exe));
    SpawnSpec launch;
    launch.argv = {"systemd-analyze", "verify", unit};
    EXPECT_TRUE(RunProgram(launch).ok()) << name << "\n" << ReadTestFile(unit);
  }
}

}  // namespace
}  // namespace dmk
