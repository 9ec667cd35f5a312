/*
 * Checks the settings store: the exact text it writes, how a file is read onto the defaults, and
 * how saves behave. The fixture resets the process-wide settings before and after each test and
 * points DMK_DATA at a data folder inside a temporary directory, which saves create. Loading takes
 * what it can from a file and keeps defaults for the rest, and a broken file is set aside at the
 * next save. Copies from getConf are independent, and updateConf keeps a change in memory when the
 * save fails and leaves the last change on disk under many threads.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/activity_log.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The exact text saveConfig writes for a default Config: two-space indentation, empty lists
// written as null, no presets member and no newline after the closing brace.
constexpr char kDefaultFile[] = R"json({
  "jo_dir": "",
  "rat_host": "",
  "rat_port": 40000,
  "rat_user": "admin",
  "lan_access": false,
  "web_port": 8787,
  "rotation": null,
  "shuffle_fill": true,
  "setup_done": false,
  "msg_enabled": false,
  "msg_interval": 5,
  "messages": [
    "Welcome! Play fair, have fun."
  ],
  "bot": {
    "welcome": false,
    "welcome_text": "Welcome {name}! Type !help in chat (T)",
    "commands": false,
    "rules": [
      "Play as a team. No team killing.",
      "Respect the admins and other players."
    ],
    "voting": false,
    "vote_percent": 60,
    "filter": false,
    "words": null,
    "filter_kick": 3,
    "streaks": false,
    "streak_steps": "10,20,30,50",
    "stats": true
  }
})json";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConfigForTesting(); }
  void TearDown() override { ResetConfigForTesting(); }
  TempDir dir_;
  // Declared after dir_ so that the temporary directory exists first; the data subfolder appears
  // only when a save makes it.
  ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
};

TEST_F(ConfigTest, DefaultsFileIsExact) {
  ASSERT_TRUE(saveConfig().ok());
  EXPECT_EQ(ReadTestFile(dir_.Sub("data/config.json")), kDefaultFile);
  EXPECT_EQ(configPath(), dir_.Sub("data/config.json"));
}

TEST_F(ConfigTest, PresetsInByteOrderEscapesAndEmptyLists) {
  Config c;
  c.Presets = {{"b", {"x.bms"}}, {"B", {}}, {"a<&>", {"m&m.bms"}}};
  c.Messages.clear();
  c.JODir = "/games/<jo> & co";
  std::string text = ConfigFileText(c);
  EXPECT_THAT(text, HasSubstr(R"("jo_dir": "/games/\u003cjo\u003e \u0026 co")"));
  EXPECT_THAT(text, HasSubstr(R"("messages": null)"));
  EXPECT_THAT(text,
              HasSubstr("\"presets\": {\n    \"B\": null,\n    \"a\\u003c\\u0026\\u003e\": [\n"
                        "      \"m\\u0026m.bms\"\n    ],\n    \"b\": [\n"));
  EXPECT_THAT(text, Not(HasSubstr("<")));
  // And it reads back unchanged.
  Config back;
  ASSERT_TRUE(DecodeConfigText(text, &back));
  EXPECT_EQ(back, c);
}

struct LoadCase {
  const char* name;
  const char* file;
  // Turns a default Config into the one the file should yield.
  std::function<void(Config&)> expect;  // applied to the defaults
};

class LoadTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, LoadsOntoDefaults) {
  const LoadCase& tc = GetParam();
  WriteTestFile(dir_.Sub("data/config.json"), tc.file);
  loadConfig();
  Config want;
  tc.expect(want);
  EXPECT_EQ(getConf(), want);
  // Loading saves nothing.
  EXPECT_EQ(ReadTestFile(dir_.Sub("data/config.json")), tc.file);
}

// Each file is read onto the defaults member by member, and a member is taken only when its value
// has the right type and range. Ports of 0, -1 or 70000 keep the default while rat_port beside
// them is applied. A bot object holding vote_percent 0, empty texts, stats false and a word list
// ends at the whole default bot, while vote_percent 50 alone changes just that member.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    ::testing::Values(
        LoadCase{"port_zero", R"({"web_port": 0})", [](Config&) {}},
        LoadCase{"not_json", R"({"web_port": 9000,)", [](Config&) {}},
        LoadCase{"any_letter_case", R"({"WEB_PORT": 9001, "Rat_User": "boss", "unknown": 1})",
                 [](Config& c) {
                   // Member names match in any letter case, and an unknown member is ignored.
                   c.WebPort = 9001;
                   c.RATUser = "boss";
                 }},
        LoadCase{"wrong_types_keep_defaults",
                 R"({"web_port": "9002", "rat_port": 41000, "rotation": [1, 2], "messages": "x",
                     "lan_access": 1, "jo_dir": "/g", "msg_interval": 2.5})",
                 [](Config& c) {
                   // A string port, an array rotation, a string for messages, 1 for a flag and 2.5
                   // for an interval are each ignored, while the valid rat_port and jo_dir beside
                   // them are applied.
                   c.RATPort = 41000;
                   c.JODir = "/g";
                 }},
        LoadCase{"empty_bot_gets_defaults",
                 R"({"bot": {"vote_percent": 0, "welcome_text": "", "streak_steps": "",
                             "stats": false, "words": ["x"]}})",
                 [](Config&) {}},
        LoadCase{"partial_bot_keeps_other_defaults", R"({"bot": {"vote_percent": 50}})",
                 [](Config& c) { c.Bot.VotePercent = 50; }},
        LoadCase{"null_lists", R"({"messages": null, "rotation": null, "presets": {"p": null}})",
                 [](Config& c) {
                   // A null list reads as empty, both for messages and for one preset, which still
                   // gets its key.
                   c.Messages.clear();
                   c.Presets["p"] = {};
                 }},
        LoadCase{"escapes_read_back", R"({"messages": ["a \u003c b \u0026 c", "<raw>"]})",
                 [](Config& c) {
                   c.Messages = {"a < b & c", "<raw>"};
                 }},
        LoadCase{"not_an_object", R"([1, 2, 3])", [](Config&) {}},
        // A port no listener can take counts as unset.
        LoadCase{"port_too_high", R"({"web_port": 70000, "rat_port": 41000})",
                 [](Config& c) { c.RATPort = 41000; }},
        LoadCase{"port_negative", R"({"web_port": -1})", [](Config&) {}},
        // One byte of another encoding costs nothing but itself.
        LoadCase{"invalid_utf8_byte", "{\"web_port\": 9003, \"jo_dir\": \"/g\xE9mes\"}",
                 [](Config& c) {
                   // The lone byte \xE9 is read as the replacement character, stored as EF BF BD,
                   // and the rest of the file is still used.
                   c.WebPort = 9003;
                   c.JODir = "/g\xEF\xBF\xBDmes";
                 }}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A file that cannot be parsed leaves the defaults in memory. After the next save, exactly one
// copy named config.json.broken- followed by an eight-digit and a six-digit group holds its text,
// and one log entry names that copy.
TEST_F(ConfigTest, UnreadableFileIsKeptBeforeTheNextSave) {
  // Clears the log so the entry checked at the end is the only one.
  ClearLogForTesting();
  const std::string broken = R"({"jo_dir": "/games/jo", "web_port": 9000,)";
  WriteTestFile(dir_.Sub("data/config.json"), broken);
  loadConfig();
  EXPECT_EQ(getConf(), Config());
  ASSERT_TRUE(saveConfig().ok());
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("data"))) {
    if (e.path().filename().string().starts_with("config.json.broken-")) {
      kept.push_back(e.path().filename().string());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(kept[0], R"(config\.json\.broken-\d{8}-\d{6})")) << kept[0];
  EXPECT_EQ(ReadTestFile(dir_.Sub("data/" + kept[0])), broken);
  std::vector<LogEntry> log = LogSnapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Text,
            "config.json could not be read; it was kept as " + kept[0] + " and defaults are used");
}

TEST_F(ConfigTest, MissingFileKeepsDefaultsAndWritesNothing) {
  loadConfig();
  EXPECT_EQ(getConf(), Config());
  // The file is still absent after loading; ReadTestFile gives "<missing>" for an absent file, as
  // it does for the temporary file below.
  EXPECT_EQ(ReadTestFile(dir_.Sub("data/config.json")), "<missing>");
}

// getConf hands out a copy: growing or clearing its lists and maps, the nested bot words included,
// leaves the stored settings as they were.
TEST_F(ConfigTest, CopiesShareNothing) {
  ASSERT_TRUE(updateConf([](Config& c) {
                c.Rotation = {"a.bms"};
                c.Presets["p"] = {"x.bms"};
                c.Bot.Words = {"bad"};
              }).ok());
  Config copy = getConf();
  copy.Rotation.push_back("b.bms");
  copy.Presets["p"].push_back("y.bms");
  copy.Presets["q"] = {};
  copy.Bot.Words.clear();
  copy.Messages.clear();
  Config again = getConf();
  EXPECT_THAT(again.Rotation, ElementsAre("a.bms"));
  EXPECT_THAT(again.Presets["p"], ElementsAre("x.bms"));
  EXPECT_EQ(again.Presets.count("q"), 0u);
  EXPECT_THAT(again.Bot.Words, ElementsAre("bad"));
  EXPECT_EQ(again.Messages.size(), 1u);
}

// The change stays in memory when the save fails, and the error message names the blocking path.
TEST_F(ConfigTest, FailedSaveKeepsChangeInMemory) {
  // The data folder cannot be created under a plain file.
  WriteTestFile(dir_.Sub("blocker"), "x");
  ScopedEnv data("DMK_DATA", dir_.Sub("blocker/data"));
  absl::Status s = updateConf([](Config& c) { c.WebPort = 9100; });
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("blocker"));
  EXPECT_EQ(getConf().WebPort, 9100);
}

// No config.json.tmp is left behind, and the saved file can be read and written by its owner only
// (mode 0600).
TEST_F(ConfigTest, SaveLeavesNoTemporaryFileAndOwnerOnlyMode) {
  ASSERT_TRUE(updateConf([](Config& c) { c.JODir = "/x"; }).ok());
  EXPECT_EQ(ReadTestFile(dir_.Sub("data/config.json.tmp")), "<missing>");
  struct stat st;
  ASSERT_EQ(stat(dir_.Sub("data/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Eight threads each add 25 rotation entries. All 200 must be in memory and the file must decode
// to the same settings, so no update is lost and no earlier save ends up over a later one.
TEST_F(ConfigTest, ConcurrentUpdatesLeaveTheLastChangeOnDisk) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        absl::Status s = updateConf(
            [&](Config& c) { c.Rotation.push_back(absl::StrFormat("t%d-%d.bms", t, i)); });
        ASSERT_TRUE(s.ok()) << s;
      }
    });
  }
  for (auto& th : threads) th.join();
  Config mem = getConf();
  EXPECT_EQ(mem.Rotation.size(), static_cast<size_t>(kThreads * kEach));
  Config disk;
  ASSERT_TRUE(DecodeConfigText(ReadTestFile(dir_.Sub("data/config.json")), &disk));
  EXPECT_EQ(disk, mem);
}

}  // namespace
}  // namespace dmk
