/*
 * Tests map-file repair. fixedName turns a map name into one with only allowed characters.
 * scanMaps lists the game folder's map files with their fixed names and whether each needs a fix
 * or would clash. fixMapNames renames maps and their companion files, appends CRLF lines to
 * renamed-maps.txt, and rewrites matching entries in the rotation. The fixture points the game
 * folder at a temporary folder, with the settings kept in a second temporary folder through
 * DMK_DATA.
 */
#include "files/map_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The rows show that a run of blanks, underscores or non-ASCII bytes becomes one "_". "!" and "#"
// are dropped: "Wow!Map" gives "WowMap", and "a!_!b" gives "a_b". Underscores at either end are
// trimmed, and parentheses, dots and hyphens stay. Input with nothing left gives "".
TEST(FixedNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My Map!", "My_Map"},
      {"Map (2)", "Map_(2)"},
      {"__x__", "x"},
      {"#Night Raid", "Night_Raid"},
      {"Wow!Map", "WowMap"},
      {"VrK_CQB_TR", "VrK_CQB_TR"},
      {"a _ b", "a_b"},
      {"a!_!b", "a_b"},
      {"caf\xc3\xa9 \xc3\xa9t\xc3\xa9", "caf_t"},  // a run of non-ASCII gives one "_"
      {"x.y-z", "x.y-z"},
      {"!!!", ""},
      {"# $", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixedName(c.in), c.out) << c.in;
  }
}

// SetUp resets the config before setting JODir, so every test starts from defaults with game_ as
// the game folder.
class MapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.path(); }).ok());
  }
  void TearDown() override { ResetConfigForTesting(); }
  void Touch(const std::string& name, const std::string& content = "") {
    WriteTestFile(game_.Sub(name), content);
  }
  std::vector<std::string> LogLines() {
    // Splitting on "\r\n" leaves a final empty element when the log ends with a line break.
    return absl::StrSplit(ReadTestFile(game_.Sub("renamed-maps.txt")), "\r\n");
  }

  TempDir data_;
  ScopedEnv env_{"DMK_DATA", data_.path()};
  TempDir game_;
};

// Only regular files with a "bms" extension in any case are listed, so "bms" with no dot and the
// folder "folder.bms" are left out. The expected order ignores case. The fixed name keeps the
// extension's case. "x y.bms" clashes with the existing "X_Y.bms" even though the case differs.
TEST_F(MapFilesTest, ScanListsMapFilesOnly) {
  Touch("VrK_CQB_TR.bms");
  Touch("a b.BMS");
  Touch("x y.bms");
  Touch("X_Y.bms");
  Touch("z.BmS");
  Touch("readme.txt");
  Touch("bms");
  ASSERT_EQ(mkdir(game_.Sub("folder.bms").c_str(), 0755), 0);
  auto maps = scanMaps();
  ASSERT_TRUE(maps.ok()) << maps.status();
  std::vector<std::string> rows;
  for (const MapFile& m : *maps) {
    rows.push_back(absl::StrCat(m.File, "|", m.Base, "|", m.Fixed, "|", m.NeedFix, m.Clash));
  }
  EXPECT_THAT(rows,
              ElementsAre("a b.BMS|a b|a_b.BMS|10", "VrK_CQB_TR.bms|VrK_CQB_TR|VrK_CQB_TR.bms|00",
                          "x y.bms|x y|x_y.bms|11", "X_Y.bms|X_Y|X_Y.bms|00", "z.BmS|z|z.BmS|00"));
  // need_fix and clash are JSON booleans, not the 1 and 0 printed in the rows above.
  EXPECT_EQ(EncodeJson(MapFileJson((*maps)[0])),
            R"({"base":"a b","file":"a b.BMS","fixed":"a_b.BMS","need_fix":true,"clash":false})");
}

// A missing folder fails both calls, and no log file is created in it.
TEST_F(MapFilesTest, UnreadableFolderFails) {
  ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.Sub("missing"); }).ok());
  EXPECT_FALSE(scanMaps().ok());
  auto r = fixMapNames();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(FileExists(game_.Sub("missing/renamed-maps.txt")));
}

// Companions are files with the map's base name in any case and any or no extension. They take the
// map's fixed base and keep their own extension, so "X Y.txt" becomes "x_y.txt". repaired counts
// maps only: 3 here, for "My Map!", "__Night__" and "x y".
TEST_F(MapFilesTest, RepairRenamesCompanionsLogsAndUpdatesRotation) {
  Touch("My Map!.bms", "map");
  Touch("My Map!.bmp", "pic");
  Touch("my map!.txt", "txt");
  Touch("My Map!", "no extension");
  Touch("__Night__.bms");
  Touch("x y.bms");
  Touch("X Y.txt");
  Touch("Ok_Map.bms");
  ASSERT_TRUE(updateConf([](Config& c) {
                c.Rotation = {"  __night__.bms ", "#__night__.bms", "my map!.bms", "Ok_Map.bms"};
                c.Presets["p"] = {"__night__.bms"};
              }).ok());
  auto r = fixMapNames();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->repaired, 3);
  EXPECT_THAT(r->skipped, IsEmpty());
  EXPECT_EQ(ReadTestFile(game_.Sub("My_Map.bms")), "map");
  EXPECT_EQ(ReadTestFile(game_.Sub("My_Map.bmp")), "pic");
  EXPECT_EQ(ReadTestFile(game_.Sub("My_Map.txt")), "txt");
  EXPECT_EQ(ReadTestFile(game_.Sub("My_Map")), "no extension");
  EXPECT_TRUE(FileExists(game_.Sub("Night.bms")));
  EXPECT_TRUE(FileExists(game_.Sub("x_y.bms")));
  EXPECT_TRUE(FileExists(game_.Sub("x_y.txt")));  // named after the map, not after itself
  EXPECT_FALSE(FileExists(game_.Sub("X Y.txt")));

  Config c = getConf();
  // Entries match the old map name without regard to case or surrounding blanks. An entry starting
  // with "#" is left as it is, and presets are not rewritten.
  EXPECT_THAT(c.Rotation, ElementsAre("Night.bms", "#__night__.bms", "My_Map.bms", "Ok_Map.bms"));
  EXPECT_THAT(c.Presets["p"], ElementsAre("__night__.bms"));

  std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), 2u);
  // Each run starts with a header line holding the date and time to the minute.
  EXPECT_THAT(log[0], MatchesRegex(R"(--- [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(log.back(), "");  // every line ends in CR LF
  EXPECT_THAT(std::vector<std::string>(log.begin() + 1, log.end() - 1),
              ::testing::UnorderedElementsAre(
                  "My Map!.bms -> My_Map.bms", "My Map!.bmp -> My_Map.bmp",
                  "my map!.txt -> My_Map.txt", "My Map! -> My_Map", "__Night__.bms -> Night.bms",
                  "x y.bms -> x_y.bms", "X Y.txt -> x_y.txt"));
  // The map's own line comes before its companions'.
  auto at = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line); };
  EXPECT_LT(at("My Map!.bms -> My_Map.bms"), at("My Map!.bmp -> My_Map.bmp"));
  EXPECT_LT(at("x y.bms -> x_y.bms"), at("X Y.txt -> x_y.txt"));

  // A second run renames nothing and still writes a header.
  auto again = fixMapNames();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->repaired, 0);
  std::vector<std::string> log2 = LogLines();
  // The second run adds exactly one line, its header.
  EXPECT_EQ(log2.size(), log.size() + 1);
  EXPECT_THAT(log2[log2.size() - 2], MatchesRegex(R"(--- .*)"));
}

// "a b" sorts before "a+b" by byte value, so it takes "a_b.bms" first and "a+b" is skipped along
// with its companion. "x y" clashes with "X_Y.bms". "!!!" fixes to an empty name. "c d" is
// renamed, but its companion stays because "c_d.txt" already exists.
TEST_F(MapFilesTest, ClashesAndNamesTakenDuringTheRun) {
  Touch("x y.bms", "xy");
  Touch("x y.txt", "xy companion");
  Touch("X_Y.bms", "existing");
  Touch("a b.bms", "first");
  Touch("a+b.bms", "second");
  Touch("a+b.bmp", "second pic");
  Touch("c d.bms", "cd");
  Touch("c d.txt", "cd companion");
  Touch("c_d.txt", "already there");
  Touch("!!!.bms", "bang");
  ASSERT_TRUE(updateConf([](Config& c) { c.Rotation = {"a+b.bms", "a b.bms", "x y.bms"}; }).ok());

  auto r = fixMapNames();
  ASSERT_TRUE(r.ok());
  // "!!!" repairs to nothing, "a+b" lost the race for a_b.bms, "x y" clashed.
  EXPECT_THAT(r->skipped, ElementsAre("a+b", "x y"));
  EXPECT_THAT(r->skipped_empty, ElementsAre("!!!"));
  EXPECT_THAT(r->skipped_failed, IsEmpty());
  EXPECT_EQ(r->repaired, 2);  // a b and c d

  EXPECT_EQ(ReadTestFile(game_.Sub("X_Y.bms")), "existing");
  EXPECT_EQ(ReadTestFile(game_.Sub("x y.bms")), "xy");
  EXPECT_EQ(ReadTestFile(game_.Sub("x y.txt")), "xy companion");
  EXPECT_EQ(ReadTestFile(game_.Sub("a_b.bms")), "first");
  EXPECT_EQ(ReadTestFile(game_.Sub("a+b.bms")), "second");
  EXPECT_EQ(ReadTestFile(game_.Sub("a+b.bmp")), "second pic");
  EXPECT_FALSE(FileExists(game_.Sub("a_b.bmp")));
  EXPECT_EQ(ReadTestFile(game_.Sub("!!!.bms")), "bang");
  EXPECT_FALSE(FileExists(game_.Sub(".bms")));
  // A companion whose new name is taken keeps its own name.
  EXPECT_EQ(ReadTestFile(game_.Sub("c_d.bms")), "cd");
  EXPECT_EQ(ReadTestFile(game_.Sub("c_d.txt")), "already there");
  EXPECT_EQ(ReadTestFile(game_.Sub("c d.txt")), "cd companion");

  // Only the entry for the renamed "a b.bms" changes, while skipped maps keep their rotation
  // entries.
  EXPECT_THAT(getConf().Rotation, ElementsAre("a+b.bms", "a_b.bms", "x y.bms"));
  std::vector<std::string> log = LogLines();
  // The log lists only files actually renamed, so the companion "c d.txt" that kept its name is
  // missing.
  EXPECT_THAT(std::vector<std::string>(log.begin() + 1, log.end() - 1),
              ElementsAre("a b.bms -> a_b.bms", "c d.bms -> c_d.bms"));
}

}  // namespace
}  // namespace dmk
