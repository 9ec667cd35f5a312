/*
 * Tests the presets endpoint and its helpers: cleanPresetName's character filtering, saving,
 * listing and deleting through CallEndpoint, the refusals, the cap of 30 presets, and a failing
 * save. The fixture resets the configuration and the activity log around each test and points
 * DMK_DATA at a temporary folder. That way the config.json written by each save can be read back
 * and checked against the in-memory settings from getConf. Request bodies are built with Json, so
 * the names and rotations in each case are easy to read.
 */
#include "admin/presets.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "config/json_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/activity_log.h"
#include "testing/endpoint_call.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::CallEndpoint;
using ::dmk::testing::FileExists;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::Reply;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

Reply Post(const std::string& body) { return CallEndpoint(presetsEndpoint, body); }

// The rotation is sent as a JSON array of strings, the only shape the endpoint accepts; a bare
// string is refused below.
Reply SavePreset(const std::string& name, const std::vector<std::string>& maps) {
  return Post(Json{{"action", "save"}, {"name", name}, {"rotation", maps}}.dump());
}

Reply DeletePreset(const std::string& name) {
  return Post(Json{{"action", "delete"}, {"name", name}}.dump());
}

// Reduces log entries to their text so whole sequences can be compared with ElementsAre.
std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const LogEntry& e : LogSnapshot()) texts.push_back(e.Text);
  return texts;
}

class PresetsTest : public ::testing::Test {
 protected:
  // Resetting in both SetUp and TearDown keeps settings or log lines from any other test in the
  // same process out of these expectations.
  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
  }
  void TearDown() override {
    ResetConfigForTesting();
    ClearLogForTesting();
  }
  std::string ConfigFile() const { return ReadTestFile(data_.Sub("config.json")); }

  // data_ is declared before data_env_, so the folder exists when DMK_DATA is set, and members are
  // destroyed in reverse, so the variable is restored before the folder goes away.
  TempDir data_;
  ScopedEnv data_env_{"DMK_DATA", data_.path()};
};

// Per the table, non-ASCII bytes, control characters and the characters <, >, ; and & are removed,
// while brackets, parentheses, dots and hyphens stay. The ends are then trimmed, which can leave
// an empty name.
TEST(CleanPresetNameTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Summer \xc3\xa9!", "Summer !"},
      {"  [CQB] night (2) - v1.0  ", "[CQB] night (2) - v1.0"},
      {"a\tb\nc", "abc"},
      {"<b>x</b>;&", "bxb"},
      {"\xc3\xa9\xc3\xa9", ""},
      {" \t ", ""},
  };
  // Streaming c.in names the failing input in the test output.
  for (const Case& c : cases) EXPECT_EQ(cleanPresetName(c.in), c.out) << c.in;
}

TEST_F(PresetsTest, SaveListAndDelete) {
  EXPECT_EQ(presetList(), Json::array());  // [] rather than null

  // The name is trimmed to "b", the empty map entry is dropped and " #CP01.BMS " is trimmed, which
  // is why the log line counts 2 maps.
  Reply r = SavePreset("  b  ", {"VrK_CQB_TR.bms", "", " #CP01.BMS "});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.dump(), R"({"ok":true})");
  // The log and the list use the cleaned name "Summer !", not the name as sent.
  ASSERT_EQ(SavePreset("Summer \xc3\xa9!", {"a.bms"}).status, 200);
  ASSERT_EQ(SavePreset("A", {"x.bms"}).status, 200);
  EXPECT_THAT(LogTexts(), ElementsAre("Preset saved: b (2 maps)", "Preset saved: Summer ! (1 maps)",
                                      "Preset saved: A (1 maps)"));

  // Sorted by name in byte order: upper case first.
  EXPECT_EQ(presetList().dump(),
            R"([{"name":"A","maps":["x.bms"]},{"name":"Summer !","maps":["a.bms"]},)"
            R"({"name":"b","maps":["VrK_CQB_TR.bms","#CP01.BMS"]}])");
  // The save is persisted: config.json holds the same cleaned rotation under "presets".
  absl::StatusOr<Json> file = ParseJson(ConfigFile());
  ASSERT_TRUE(file.ok()) << ConfigFile();
  EXPECT_EQ((*file)["presets"]["b"], Json::array({"VrK_CQB_TR.bms", "#CP01.BMS"}));

  // Saving under a name replaces the preset.
  ASSERT_EQ(SavePreset("b", {"new.bms"}).status, 200);
  EXPECT_EQ(getConf().Presets.at("b"), std::vector<std::string>{"new.bms"});

  // Names compare exactly: "a" is not "A".
  ClearLogForTesting();
  // Deleting a name that does not exist still answers 200 and is logged; the three presets remain.
  EXPECT_EQ(DeletePreset("a").status, 200);
  EXPECT_EQ(getConf().Presets.size(), 3u);
  // " A " is trimmed to "A", so this removes the upper-case preset left alone by the "a" delete
  // above.
  r = DeletePreset(" A ");
  EXPECT_EQ(r.body.dump(), R"({"ok":true})");
  EXPECT_THAT(getConf().Presets, Not(Contains(Key("A"))));
  EXPECT_THAT(LogTexts(), ElementsAre("Preset deleted: a", "Preset deleted: A"));
  file = ParseJson(ConfigFile());
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE((*file)["presets"].contains("A"));
}

TEST_F(PresetsTest, Refusals) {
  const std::string name40(40, 'n');
  std::vector<std::string> too_many(401, "a.bms");
  // Every row must answer 400. The name is checked before the action, so an unknown action with an
  // empty name gets the name error. "#CP01.BMS" was accepted earlier while "x.Bms" is refused
  // here. A rotation of only blanks counts as zero maps, the same as a missing rotation, and 401
  // maps is one over the limit.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Invalid request"},
      {"[]", "Invalid request"},
      {R"({"action": "save", "name": 7})", "Invalid request"},
      {R"({"action": "save", "name": "x", "rotation": "a.bms"})", "Invalid request"},
      // The name is looked at before the action.
      {R"({"action": "rename", "name": ""})", "Give the preset a name (up to 40 letters)"},
      {Json{{"action", "delete"}, {"name", "\xc3\xa9\xc3\xa9"}}.dump(),
       "Give the preset a name (up to 40 letters)"},
      {Json{{"action", "save"}, {"name", name40 + "n"}, {"rotation", {"a.bms"}}}.dump(),
       "Give the preset a name (up to 40 letters)"},
      {Json{{"action", "rename"}, {"name", "x"}}.dump(), "Invalid request"},
      {Json{{"action", "Save"}, {"name", "x"}, {"rotation", {"a.bms"}}}.dump(), "Invalid request"},
      {Json{{"action", "save"}, {"name", "x"}, {"rotation", {"a.bms", " My Map.bms"}}}.dump(),
       "My Map.bms is not a valid map file name"},
      {Json{{"action", "save"}, {"name", "x"}, {"rotation", {"x.Bms"}}}.dump(),
       "x.Bms is not a valid map file name"},
      {Json{{"action", "save"}, {"name", "x"}, {"rotation", {"", "  "}}}.dump(),
       "A preset holds 1 to 400 maps"},
      {Json{{"action", "save"}, {"name", "x"}}.dump(), "A preset holds 1 to 400 maps"},
      {Json{{"action", "save"}, {"name", "x"}, {"rotation", too_many}}.dump(),
       "A preset holds 1 to 400 maps"},
  };
  // The body is cut to 80 characters in failure output so the 401-map case stays readable.
  for (const Case& c : cases) {
    Reply r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 80);
  }
  EXPECT_THAT(getConf().Presets, IsEmpty());
  // No refused request reached disk: config.json was never created.
  EXPECT_FALSE(FileExists(data_.Sub("config.json")));
  EXPECT_THAT(LogTexts(), IsEmpty());

  // The limits themselves are allowed.
  EXPECT_EQ(SavePreset(name40, std::vector<std::string>(400, "a.bms")).status, 200);
}

// At 30 presets only existing names can be saved; a new one is refused and
// stores nothing, and no "saved" line claims otherwise.
TEST_F(PresetsTest, ThirtyPresetsAtMost) {
  // The 30 presets p00 to p29 are stored through updateConf rather than the endpoint, so the log
  // stays empty for the checks that follow.
  ASSERT_TRUE(updateConf([](Config& c) {
                for (int i = 0; i < 30; ++i) c.Presets[absl::StrFormat("p%02d", i)] = {"a.bms"};
              }).ok());
  // Kept to show that the refused save leaves the file byte for byte unchanged.
  const std::string file_before = ConfigFile();

  Reply r = SavePreset("new one", {"b.bms"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "At most 30 saved rotations. Delete one first.");
  EXPECT_EQ(getConf().Presets.size(), 30u);
  EXPECT_THAT(getConf().Presets, Not(Contains(Key("new one"))));
  EXPECT_EQ(ConfigFile(), file_before);
  EXPECT_THAT(LogTexts(), IsEmpty());

  // At the cap, replacing an existing name is still allowed, and the count stays at 30.
  r = SavePreset("p07", {"b.bms", "c.bms"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(getConf().Presets.at("p07"), (std::vector<std::string>{"b.bms", "c.bms"}));
  EXPECT_EQ(getConf().Presets.size(), 30u);

  // Deleting one frees a slot, so the previously refused name now saves, bringing the count back
  // to 30.
  ASSERT_EQ(DeletePreset("p00").status, 200);
  EXPECT_EQ(SavePreset("new one", {"b.bms"}).status, 200);
  EXPECT_EQ(getConf().Presets.size(), 30u);
  EXPECT_THAT(LogTexts(), ElementsAre("Preset saved: p07 (2 maps)", "Preset deleted: p00",
                                      "Preset saved: new one (1 maps)"));
}

// DMK_DATA now names a path under a regular file, so creating the data folder and writing
// config.json fail; the endpoint answers 500 and logs no "saved" line.
TEST_F(PresetsTest, SettingsThatCannotBeSaved) {
  WriteTestFile(data_.Sub("file"), "");
  ScopedEnv broken("DMK_DATA", data_.Sub("file/data"));  // a folder inside a file
  Reply r = SavePreset("x", {"a.bms"});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error(), "<no error>");
  EXPECT_THAT(LogTexts(), IsEmpty());
  // The change stays in memory.
  EXPECT_THAT(getConf().Presets, Contains(Key("x")));

  // Delete also fails to persist and leaves no log line.
  r = DeletePreset("x");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(LogTexts(), IsEmpty());
}

}  // namespace
}  // namespace dmk
