// The real program's command line: --help, --version and unknown options
// answer at once, without touching the data folder or binding a port.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with HOME in a fresh folder and no DMK_DATA, so that a
// program that went on to start would write ~/.config/dunmark/config.json.
Outcome RunProgram(const std::vector<std::string>& args, const TempDir& home,
                   std::map<std::string, std::string> env = {}) {
  env.insert({{"HOME", home.path()},
              {"DMK_DATA", testing::kUnset},
              {"DISPLAY", testing::kUnset},
              {"DMK_FAKE_CANDIDATES", testing::kUnset}});
  ChildProcess p(DMK_BINARY, args, env);
  Outcome r;
  while (std::optional<std::string> line = p.ReadLine(absl::Seconds(30))) r.out += *line + "\n";
  r.status = p.Wait(absl::Seconds(30)).value_or(-1);
  r.err = p.Stderr();
  return r;
}

TEST(CommandLineTest, AnswersWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // prefix of standard output ("" = nothing)
    std::string err;        // standard error exactly
  };
  const std::string bad_frob =
      "dunmark: unknown option --frob\nTry \"dunmark --help\" for the options.\n";
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Dunmark 1.0.0-beta.1\n", ""},
      {{"--background", "--version"}, 0, "Dunmark 1.0.0-beta.1\n", ""},
      {{"--help"}, 0, "Usage: dunmark [--background]\n", ""},
      {{"-h"}, 0, "Usage: dunmark [--background]\n", ""},
      {{"--version", "--help"}, 0, "Usage: dunmark", ""},
      {{"--frob"}, 2, "", bad_frob},
      // An unknown option is refused even next to --help or --background.
      {{"--help", "--frob"}, 2, "", bad_frob},
      {{"--background", "--frob", "--x"}, 2, "", bad_frob},
      // Other letter case is another word.
      {{"--Background"},
       2,
       "",
       "dunmark: unknown option --Background\nTry \"dunmark --help\" for the options.\n"},
      {{"-"}, 2, "", "dunmark: unknown option -\nTry \"dunmark --help\" for the options.\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    Outcome r = RunProgram(c.args, home);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    if (c.out_start.empty()) {
      EXPECT_THAT(r.out, IsEmpty()) << label;
    } else {
      EXPECT_THAT(r.out, StartsWith(c.out_start)) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config/dunmark")) << label;
  }
}

TEST(CommandLineTest, HelpNamesOptionsEnvironmentAndDataFolder) {
  TempDir home;
  Outcome r = RunProgram({"--help"}, home);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(
      r.out, AllOf(HasSubstr("--background"), HasSubstr("--version"), HasSubstr("DMK_DATA"),
                   HasSubstr("DMK_GH_API"), HasSubstr("DMK_MSG_MINUTE"), HasSubstr("DMK_RAT_SPEED"),
                   HasSubstr("~/.config/dunmark"), HasSubstr("config.json")));
}

// --find-game tells a script whether this PC has a game folder: the one of
// the settings first, else the first one the candidate search finds.
TEST(CommandLineTest, FindGame) {
  struct Case {
    std::string name;
    std::string config;      // config.json in the data folder ("" = none)
    std::string candidates;  // DMK_FAKE_CANDIDATES ("" = a real search)
    bool jo_in_home;         // ~/jo/JointOps.exe exists
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", "", "", false, 1, ""},
      {"settings without a game folder", R"({"web_port": 9000})", "", false, 1, ""},
      {"the settings' folder", R"({"jo_dir": "/srv/jo"})", "/a;/b", true, 0, "/srv/jo\n"},
      {"first candidate", "", "/a;/b", false, 0, "/a\n"},
      {"empty candidates are skipped", "", ";/b", false, 0, "/b\n"},
      {"~/jo found by the search", "", "", true, 0, "HOME/jo\n"},
  };
  for (const Case& c : cases) {
    TempDir home, data;
    std::map<std::string, std::string> env = {{"DMK_DATA", data.path()}};
    if (!c.config.empty()) testing::WriteTestFile(data.Sub("config.json"), c.config);
    if (!c.candidates.empty()) env["DMK_FAKE_CANDIDATES"] = c.candidates;
    if (c.jo_in_home) testing::WriteTestFile(home.Sub("jo/JointOps.exe"), "MZ");
    Outcome r = RunProgram({"--find-game"}, home, env);
    std::string want = c.out;
    if (want.starts_with("HOME")) want = home.path() + want.substr(4);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // Looking is all it does: nothing is written to the data folder.
    if (c.config.empty()) {
      EXPECT_FALSE(std::filesystem::exists(data.Sub("config.json"))) << c.name;
    }
  }
}

}  // namespace
}  // namespace dmk
