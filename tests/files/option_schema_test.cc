/*
 * Tests the option schema and saving. optionSchema reads game.cfg and NHQHeartbeat.ini and returns
 * the recognized options with file, key, label, group, kind, choices and current value.
 * saveOptions takes changes keyed as "file:key", checks every one against the schema before
 * writing, rewrites each file touched and returns the backup names. The fixture sets the game
 * folder to a temporary folder, with settings kept in another through DMK_DATA.
 */
#include "files/option_schema.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A game folder in the settings, with the settings file in a temporary data folder.
class OptionSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.path(); }).ok());
  }
  void TearDown() override { ResetConfigForTesting(); }

  // Uses the same "file:key" form that saveOptions accepts. A failed schema adds a test failure
  // and returns an empty list.
  std::vector<std::string> Ids() {
    auto schema = optionSchema();
    EXPECT_TRUE(schema.ok()) << schema.status();
    std::vector<std::string> ids;
    if (schema.ok()) {
      for (const Option& o : *schema) ids.push_back(o.File + ":" + o.Key);
    }
    return ids;
  }

  // Returns "<ok>" on success so tables can list success and error messages in one column.
  std::string Error(const std::map<std::string, std::string>& changes) {
    auto r = saveOptions(changes);
    return r.ok() ? "<ok>" : std::string(r.status().message());
  }

  TempDir data_;
  ScopedEnv env_{"DMK_DATA", data_.path()};
  TempDir game_;
};

// The lines end in CRLF. "avail_class_" with nothing after the prefix and "remote_admin_port" are
// present in the file but absent from the schema.
const char kGameCfg[] =
    "// Joint Operations server\r\n"
    "game_name = \"Night Ops\"\r\n"
    "mpmaxplayers = 24\r\n"
    "map_AWAC = 1\r\n"
    "avail_class_medic = 1\r\n"
    "avail_class_Sniper = 2\r\n"
    "avail_class_ = 1\r\n"
    "avail_wpn_Uzi = 3\r\n"
    "avail_wpn_m4 = 0\r\n"
    "oneshotonekill = 0\r\n"
    "remote_admin_port = 40000\r\n";

// The order does not follow the file. oneshotonekill comes before map_AWAC although it appears
// later in the file, and SendRate comes before CacheFix.
TEST_F(OptionSchemaTest, OrderFollowsTablesThenClassesWeaponsIni) {
  WriteTestFile(game_.Sub("game.cfg"), kGameCfg);
  WriteTestFile(game_.Sub("NHQHeartbeat.ini"), "[NHQ]\nCacheFix=1\nSendRate=64\n");
  EXPECT_THAT(Ids(),
              ElementsAre("cfg:game_name", "cfg:mpmaxplayers", "cfg:oneshotonekill", "cfg:map_AWAC",
                          "cfg:avail_class_Sniper", "cfg:avail_class_medic", "cfg:avail_wpn_m4",
                          "cfg:avail_wpn_Uzi", "ini:SendRate", "ini:CacheFix"));
  auto schema = optionSchema();
  ASSERT_TRUE(schema.ok());
  const Option& name = (*schema)[0];
  EXPECT_EQ(name.Value, "Night Ops");
  EXPECT_EQ(EncodeJson(OptionJson(name)),
            R"({"file":"cfg","group":"Server","key":"game_name","label":"Server name",)"
            R"("kind":"text","max":40,"value":"Night Ops"})");
  // The label is the part of the key after "avail_class_", and class choices are 0, 1 and 2.
  const Option& sniper = (*schema)[4];
  EXPECT_EQ(sniper.Label, "Sniper");
  EXPECT_EQ(sniper.Group, "Classes");
  EXPECT_EQ(EncodeJson(OptionJson(sniper)),
            R"({"file":"cfg","group":"Classes","key":"avail_class_Sniper","label":"Sniper",)"
            R"("kind":"choice","choices":[["0","Never"],["1","Always"],["2","Mission default"]],)"
            R"("value":"2"})");
  const Option& m4 = (*schema)[6];
  EXPECT_EQ(m4.Label, "m4");
  EXPECT_EQ(m4.Group, "Weapons");
  EXPECT_EQ(m4.Choices.size(), 4u);
  EXPECT_EQ(m4.Choices[2].second, "Armory only");
  const Option& rate = (*schema)[8];
  EXPECT_EQ(rate.Group, "NovaHQ Heartbeat");
  EXPECT_EQ(rate.Choices[2], std::make_pair(std::string("64"), std::string("64 Hz (recommended)")));
  // CacheFix has no fixed choices, unlike SendRate.
  EXPECT_TRUE((*schema)[9].Choices.empty());
}

// A missing ini only leaves its options out, but a missing game.cfg fails the whole schema with a
// message naming the path.
TEST_F(OptionSchemaTest, MissingIniLeavesItsOptionsOutMissingCfgFails) {
  WriteTestFile(game_.Sub("game.cfg"), "mp_wind = 1\n");
  EXPECT_THAT(Ids(), ElementsAre("cfg:mp_wind"));
  TempDir empty;
  ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = empty.path(); }).ok());
  auto schema = optionSchema();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(std::string(schema.status().message()),
            "cannot read game.cfg: open " + empty.Sub("game.cfg") + ": no such file or directory");
}

// Changes are refused for ids not in the schema built from the current files. mp_wind is not in
// kGameCfg, remote_admin_port is present but not offered, and game_name is not an ini key. A
// server name may hold 40 characters after trimming blanks, with no quote, backslash or tab.
// Refused cases run first, because accepted ones write the files.
TEST_F(OptionSchemaTest, ValidationMessages) {
  WriteTestFile(game_.Sub("game.cfg"), kGameCfg);
  WriteTestFile(game_.Sub("NHQHeartbeat.ini"), "SendRate=0\n");
  const std::string before = ReadTestFile(game_.Sub("game.cfg"));
  struct Case {
    std::string id, value, error;
  };
  const std::vector<Case> cases = {
      {"cfg:mp_wind", "1", "cfg:mp_wind cannot be changed here"},
      {"cfg:remote_admin_port", "1", "cfg:remote_admin_port cannot be changed here"},
      {"ini:game_name", "x", "ini:game_name cannot be changed here"},
      {"cfg:game_name", std::string(41, 'a'), "Server name: up to 40 characters, no quotes"},
      {"cfg:game_name", "say \"hi\"", "Server name: up to 40 characters, no quotes"},
      {"cfg:game_name", "back\\slash", "Server name: up to 40 characters, no quotes"},
      {"cfg:game_name", "tab\there", "Server name: up to 40 characters, no quotes"},
      {"cfg:game_name", "  " + std::string(40, 'a') + "  ", "<ok>"},
      {"cfg:mpmaxplayers", "-1", "Max players: enter a whole number"},
      {"cfg:mpmaxplayers", "3.5", "Max players: enter a whole number"},
      {"cfg:mpmaxplayers", "100000", "Max players: enter a whole number"},
      {"cfg:mpmaxplayers", "", "Max players: enter a whole number"},
      {"cfg:mpmaxplayers", "32", "<ok>"},
      {"cfg:oneshotonekill", "true", "One shot, one kill: choose on or off"},
      {"cfg:oneshotonekill", "on", "One shot, one kill: choose on or off"},
      {"cfg:oneshotonekill", "2", "One shot, one kill: choose on or off"},
      {"cfg:oneshotonekill", "1", "<ok>"},
      {"cfg:avail_wpn_m4", "4", "m4: invalid choice"},
      {"ini:SendRate", "100", "Send rate (Hz): invalid choice"},
      {"ini:SendRate", "64", "<ok>"},
  };
  for (const Case& c : cases) {
    if (c.error == "<ok>") continue;
    EXPECT_EQ(Error({{c.id, c.value}}), c.error) << c.id << "=" << c.value;
  }
  // Nothing was written by the refused calls.
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), before);
  // An empty change map is an error, not a no-op.
  EXPECT_EQ(Error({}), "no changes");
  // One bad value among good ones changes nothing.
  EXPECT_EQ(Error({{"cfg:mpmaxplayers", "32"}, {"ini:SendRate", "7"}}),
            "Send rate (Hz): invalid choice");
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), before);
  EXPECT_EQ(ReadTestFile(game_.Sub("NHQHeartbeat.ini")), "SendRate=0\n");
  for (const Case& c : cases) {
    if (c.error != "<ok>") continue;
    EXPECT_EQ(Error({{c.id, c.value}}), "<ok>") << c.id << "=" << c.value;
  }
}

// The reply lists backups with game.cfg first, separated by ", ". The name is trimmed to "Day Ops"
// and stays quoted as before, and CRLF endings are kept.
TEST_F(OptionSchemaTest, SavesBothFilesAndNamesTheBackups) {
  WriteTestFile(game_.Sub("game.cfg"), kGameCfg);
  WriteTestFile(game_.Sub("NHQHeartbeat.ini"), "SendRate=0\n");
  auto r = saveOptions(
      {{"cfg:game_name", " Day Ops "}, {"cfg:mpmaxplayers", "32"}, {"ini:SendRate", "64"}});
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_THAT(
      *r, ::testing::MatchesRegex(
              R"(game\.cfg\.[0-9]{8}-[0-9]{6}\.bak, NHQHeartbeat\.ini\.[0-9]{8}-[0-9]{6}\.bak)"));
  const std::string cfg = ReadTestFile(game_.Sub("game.cfg"));
  EXPECT_THAT(cfg, HasSubstr("game_name = \"Day Ops\"\r\n"));
  EXPECT_THAT(cfg, HasSubstr("mpmaxplayers = 32\r\n"));
  EXPECT_EQ(ReadTestFile(game_.Sub("NHQHeartbeat.ini")), "SendRate=64\n");

  auto ini_only = saveOptions({{"ini:SendRate", "125"}});
  ASSERT_TRUE(ini_only.ok());
  // Saving only ini options returns just the ini backup name.
  EXPECT_THAT(*ini_only, ::testing::MatchesRegex(R"(NHQHeartbeat\.ini\.[0-9]{8}-[0-9]{6}\.bak)"));
}

// Rewritten values read back whole through optionSchema, which lists game_name before servermsg
// although the file order is reversed.
TEST_F(OptionSchemaTest, TextValueWithBlanksReadsBackWhole) {
  WriteTestFile(game_.Sub("game.cfg"), "servermsg = hello\ngame_name = Old\n");
  ASSERT_TRUE(saveOptions({{"cfg:servermsg", "Play fair"}, {"cfg:game_name", "Night"}}).ok());
  // A bare line gets quote marks only when the value needs them.
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), "servermsg = \"Play fair\"\ngame_name = Night\n");
  auto schema = optionSchema();
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)[0].Value, "Night");
  EXPECT_EQ((*schema)[1].Value, "Play fair");
}

}  // namespace
}  // namespace dmk
