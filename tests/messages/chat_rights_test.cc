/*
 * Tests the chat-rights helpers: rightsAllowChat, checked against a table of hexadecimal rights
 * texts, and setChatRights, which rewrites the named user's lines in admin.cfg inside the
 * configured game folder. The fixture resets the shared config, sets DMK_DATA to one temporary
 * folder and points the game folder at another. Each test then writes its own admin.cfg and
 * inspects the rewritten file and any admin.cfg.*.bak backup left beside it.
 */
#include "messages/chat_rights.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "absl/strings/match.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;

TEST(RightsAllowChatTest, Table) {
  // Each accepted value has all of the low byte's bits set. Hex may carry a 0x prefix in either
  // case, up to 16 digits; for example 1FF is accepted because 0x1FF & 0xFF is 0xFF.
  for (const char* yes : {"FF", "ff", "0xff", "0XFF", "1FF", "0x1ff", "FFFFFFFFFFFFFFFF"}) {
    EXPECT_TRUE(rightsAllowChat(yes)) << yes;
  }
  for (const char* no :
       {"7F", "100", "FE", "", "0x", "zz", "-FF", " FF", "0x0xFF", "1FFFFFFFFFFFFFFFF"}) {
    EXPECT_FALSE(rightsAllowChat(no)) << no;
  }
}

class SetChatRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    // setChatRights looks for admin.cfg in this JODir folder.
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.path(); }).ok());
  }
  void TearDown() override { ResetConfigForTesting(); }

  // Returns the name of a matching backup, or "" if there is none; with several backups, readdir
  // order decides which one is returned.
  std::string Backup() {
    DIR* d = opendir(game_.path().c_str());
    std::string found;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (absl::StartsWith(n, "admin.cfg.") && absl::EndsWith(n, ".bak")) found = n;
    }
    closedir(d);
    return found;
  }

  TempDir data_;
  // env_ is declared after data_, so data_ already exists when its path is read here.
  ScopedEnv env_{"DMK_DATA", data_.path()};
  TempDir game_;
};

TEST_F(SetChatRightsTest, RewritesEveryLineOfTheUser) {
  // Traced against the expected text: the name matches in any letter case, fields are rejoined
  // with tabs, 3f and zz become FF, 100 becomes 1FF (FF added to its bits), extra fields stay, and
  // every line ends in CRLF.
  const std::string before =
      "// accounts\n"
      "   admin   pw1   3f   extra\n"
      "guest\tpw\t3f\r\n"
      "Admin pw2 100\n"
      "ADMIN pw3 zz\n"
      "admin = 1\n";
  WriteTestFile(game_.Sub("admin.cfg"), before);
  ASSERT_TRUE(setChatRights("Admin").ok());
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")),
            "// accounts\r\n"
            "admin\tpw1\tFF\textra\r\n"
            "guest\tpw\t3f\r\n"
            "Admin\tpw2\t1FF\r\n"
            "ADMIN\tpw3\tFF\r\n"
            "admin = 1\r\n");
  ASSERT_NE(Backup(), "");
  // The backup keeps the exact old bytes, including the LF line endings.
  EXPECT_EQ(ReadTestFile(game_.Sub(Backup())), before);
}

TEST_F(SetChatRightsTest, UnknownUserWritesNothing) {
  WriteTestFile(game_.Sub("admin.cfg"), "guest pw 3f\n");
  absl::Status s = setChatRights("Admin");
  EXPECT_EQ(std::string(s.message()), "user Admin was not found in admin.cfg");
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")), "guest pw 3f\n");
  // When no line matches, neither the file nor a backup is written.
  EXPECT_EQ(Backup(), "");
}

TEST_F(SetChatRightsTest, MissingFile) {
  absl::Status s = setChatRights("admin");
  EXPECT_EQ(std::string(s.message()), "could not read admin.cfg: open " + game_.Sub("admin.cfg") +
                                          ": no such file or directory");
}

TEST_F(SetChatRightsTest, FailedReplaceLeavesAdminCfgWhole) {
  const std::string before = "admin pw 3f\n";
  WriteTestFile(game_.Sub("admin.cfg"), before);
  // A folder in the way of the temporary file makes the replace fail.
  ASSERT_EQ(mkdir(game_.Sub("admin.cfg.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(setChatRights("admin").ok());
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")), before);
}

}  // namespace
}  // namespace dmk
