/*
 * Tests the one-time import of old settings from HOME: a rotation list in jo-rotatie.txt and
 * message settings in brennock/berichten.json. The imported values end up in the stored config at
 * HOME/.config/dunmark/config.json. The config is process-wide state, so each test resets it
 * before and after. DMK_DATA is unset so that saves go under HOME.
 */
#include "platform_linux/import_old.h"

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

class ImportOldTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConfigForTesting(); }
  void TearDown() override { ResetConfigForTesting(); }
  std::string Stored() { return ReadTestFile(home_.Sub(".config/dunmark/config.json")); }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv data_env_{"DMK_DATA", nullptr};
};

TEST_F(ImportOldTest, FirstStartWithoutOldFilesWritesDefaults) {
  importOld();
  Config want;
  EXPECT_EQ(Stored(), ConfigFileText(want));
}

TEST_F(ImportOldTest, ImportsRotationAndMessages) {
  // Rotation lines are trimmed of spaces, tabs and carriage returns, and blank lines are skipped.
  // The last line is kept even without a closing newline.
  WriteTestFile(home_.Sub("jo-rotatie.txt"), "  a.bms \r\n\n\tb.bms\nc.bms");
  WriteTestFile(home_.Sub("brennock/berichten.json"),
                R"({"enabled": true, "interval": 7, "messages": ["hi", "there"]})");
  importOld();
  Config c = getConf();
  EXPECT_THAT(c.Rotation, ElementsAre("a.bms", "b.bms", "c.bms"));
  EXPECT_TRUE(c.MsgEnabled);
  EXPECT_EQ(c.MsgInterval, 7);
  EXPECT_THAT(c.Messages, ElementsAre("hi", "there"));
  Config disk;
  ASSERT_TRUE(DecodeConfigText(Stored(), &disk));
  // The decoded file must equal the in-memory config, which shows the import was saved and not
  // only applied.
  EXPECT_EQ(disk, c);
}

TEST_F(ImportOldTest, KeepsExistingRotationAndIgnoresEmptyOrBadMessages) {
  ASSERT_TRUE(updateConf([](Config& c) { c.Rotation = {"mine.bms"}; }).ok());
  WriteTestFile(home_.Sub("jo-rotatie.txt"), "other.bms\n");
  struct Case {
    const char* json;
  };
  // Each message file is rejected as a whole: an empty list, an enabled value that is not a
  // boolean, or text that is not JSON. The default message stays and messages stay off. A rotation
  // already in the config is never replaced by the file's list.
  for (const char* json :
       {R"({"enabled": true, "interval": 3, "messages": []})",
        R"({"enabled": "yes", "interval": 3, "messages": ["x"]})", R"(not json)"}) {
    WriteTestFile(home_.Sub("brennock/berichten.json"), json);
    importOld();
    Config c = getConf();
    EXPECT_THAT(c.Rotation, ElementsAre("mine.bms")) << json;
    EXPECT_THAT(c.Messages, ElementsAre("Welcome! Play fair, have fun.")) << json;
    EXPECT_FALSE(c.MsgEnabled) << json;
  }
}

// With DMK_DATA set, nothing is imported and no config file is written there. Once SetupDone is
// stored, importOld leaves both memory and the stored file unchanged.
TEST_F(ImportOldTest, NothingWithDataFolderOrAfterSetup) {
  WriteTestFile(home_.Sub("jo-rotatie.txt"), "a.bms\n");
  {
    TempDir data;
    ScopedEnv env("DMK_DATA", data.path());
    importOld();
    EXPECT_TRUE(getConf().Rotation.empty());
    EXPECT_EQ(ReadTestFile(data.Sub("config.json")), "<missing>");
  }
  ResetConfigForTesting();
  // updateConf saves into the home data folder here; then importOld must not
  // touch the settings again.
  ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = true; }).ok());
  std::string before = Stored();
  importOld();
  EXPECT_TRUE(getConf().Rotation.empty());
  EXPECT_EQ(Stored(), before);
}

}  // namespace
}  // namespace dmk
