/*
 * Checks the reading and writing of the game's account files. The tests parse admin.cfg text into
 * users and address patterns, match an address against those patterns and check a password against
 * the configured user's account. They also cover the report on a game folder and enableRAT, which
 * validates its arguments before setting the port in game.cfg and the user's line in admin.cfg.
 * The AdminCfgTest fixture resets the settings, points the game folder at a temporary directory
 * and sets RATUser to "Admin", so checkPassword, adminPassword and adminRights read that folder's
 * admin.cfg. Counting the ".bak" copies beside a file shows which files enableRAT backed up.
 */
#include "files/admin_cfg.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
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
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Counts the entries named name + "." and ending in ".bak", the backups left next to a file.
int CountBackups(const std::string& dir, const std::string& name) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string s = e->d_name;
    if (absl::StartsWith(s, name + ".") && absl::EndsWith(s, ".bak")) ++n;
  }
  closedir(d);
  return n;
}

// Comment lines, blank lines, lines of fewer than three fields and "other = 1" yield nothing.
// "ip_restrict" lines give patterns whatever their letter case or the spacing around "=". User
// names are lowercased, and a later line for the same user replaces the password, so "admin" ends
// with secret2; a fourth field is allowed.
TEST(AdminUsersTest, ReadsAccountsAndPatterns) {
  const std::string text =
      "// admin.cfg\r\n"
      "  Admin\tsecret1 FF\r\n"
      "\r\n"
      "short line\r\n"
      "IP_Restrict = 192.168.1.*\r\n"
      "other = 1\r\n"
      "guest  pw  3f  extra\r\n"
      "ADMIN   secret2   7F\r\n"
      "ip_restrict=10.0.0.7\r\n";
  AdminAccounts a = adminUsers(text);
  EXPECT_THAT(a.users, UnorderedElementsAre(Pair("admin", "secret2"), Pair("guest", "pw")));
  EXPECT_THAT(a.patterns, ElementsAre("192.168.1.*", "10.0.0.7"));
  EXPECT_THAT(adminUsers("").users, IsEmpty());
}

TEST(IpMatchesTest, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string address;
    bool want;
  } cases[] = {
      {{}, "192.168.1.20", true},
      {{"192.168.1.*"}, "192.168.1.20", true},
      {{"*"}, "192.168.1.20", true},
      {{"10.0.0.*"}, "192.168.1.20", false},
      {{"192.168.1.2"}, "192.168.1.20", false},
      {{"192.168.1*"}, "192.168.10.4", true},
      {{"10.0.0.*", "192.168.1.20"}, "192.168.1.20", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipMatches(c.address, c.patterns), c.want) << c.address;
  }
}

TEST(LanIpTest, GivesAnIpv4Address) {
  EXPECT_THAT(lanIP(), ::testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)"));
}

// A configured game folder; the settings file lives in a temporary data folder.
class AdminCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = game_.path();
                  c.RATUser = "Admin";
                }).ok());
  }
  void TearDown() override { ResetConfigForTesting(); }

  TempDir data_;
  // Declared after data_ so the folder exists when DMK_DATA is set to it.
  ScopedEnv env_{"DMK_DATA", data_.path()};
  TempDir game_;
};

// Fields may be split by tabs or runs of blanks, with CRLF or LF and spaces at either end. The
// password must match exactly, letter case included, while adminRights finds "ADMIN" written as
// "admin".
TEST_F(AdminCfgTest, CheckPasswordWithTabsOrBlanks) {
  for (const char* line : {"admin\tS3cret!\tFF\r\n", "  admin   S3cret!   FF  \n"}) {
    WriteTestFile(game_.Sub("admin.cfg"), line);
    EXPECT_TRUE(checkPassword("S3cret!")) << line;
    EXPECT_FALSE(checkPassword("s3cret!")) << line;
    EXPECT_FALSE(checkPassword("S3cret")) << line;
    EXPECT_FALSE(checkPassword("")) << line;
    EXPECT_EQ(adminPassword(), "S3cret!");
    EXPECT_EQ(adminRights("ADMIN"), "FF");
  }
}

// With two lines for one user, checkPassword and adminPassword use the later password while
// adminRights keeps the first line's rights; an unknown user has no rights.
TEST_F(AdminCfgTest, DuplicateUserLastPasswordFirstRights) {
  WriteTestFile(game_.Sub("admin.cfg"), "admin first 3f\r\nAdmin second FF\r\n");
  EXPECT_TRUE(checkPassword("second"));
  EXPECT_FALSE(checkPassword("first"));
  EXPECT_EQ(adminPassword(), "second");
  EXPECT_EQ(adminRights("Admin"), "3f");
  EXPECT_EQ(adminRights("nobody"), "");
}

// Without admin.cfg no password is accepted, and both lookups give empty text.
TEST_F(AdminCfgTest, NoAdminCfgMeansNoAccount) {
  EXPECT_FALSE(checkPassword("anything"));
  EXPECT_EQ(adminPassword(), "");
  EXPECT_EQ(adminRights("admin"), "");
}

// A folder with only the game program has port 0, no users and no restriction (the last two
// written as JSON null), and IPAllowed is true.
TEST_F(AdminCfgTest, AdminInfoOfAFolder) {
  TempDir folder;
  WriteTestFile(folder.Sub("JointOps.exe"), "");
  AdminInfo bare = adminInfo(folder.path());
  EXPECT_TRUE(bare.HasExe);
  EXPECT_FALSE(bare.HasGameCfg);
  EXPECT_FALSE(bare.HasRAT);
  EXPECT_EQ(bare.Port, 0);
  EXPECT_FALSE(bare.Users.has_value());
  EXPECT_FALSE(bare.Restrict.has_value());
  EXPECT_TRUE(bare.IPAllowed);
  Json j = AdminInfoJson(bare);
  EXPECT_TRUE(j["users"].is_null());
  EXPECT_TRUE(j["restrict"].is_null());
  EXPECT_EQ(j.begin().key(), "port");

  WriteTestFile(folder.Sub("RAT.exe"), "");
  WriteTestFile(folder.Sub("game.cfg"), "remote_admin_port = 40001\n");
  // Users come back lowercased and sorted, "bob" before "zed", and with this restriction present
  // IPAllowed is false.
  WriteTestFile(folder.Sub("admin.cfg"), "zed a FF\r\nBob b FF\r\nip_restrict = 203.0.113.*\r\n");
  AdminInfo full = adminInfo(folder.path());
  EXPECT_TRUE(full.HasRAT);
  EXPECT_TRUE(full.HasGameCfg);
  EXPECT_EQ(full.Port, 40001);
  EXPECT_THAT(*full.Users, ElementsAre("bob", "zed"));
  EXPECT_THAT(*full.Restrict, ElementsAre("203.0.113.*"));
  EXPECT_FALSE(full.IPAllowed);
  // The full JSON in its member order, with the LAN address taken from the info itself.
  EXPECT_EQ(EncodeJson(AdminInfoJson(full)),
            R"({"port":40001,"users":["bob","zed"],"restrict":["203.0.113.*"],"ip_allowed":false,)"
            R"("lan_ip":")" +
                full.LANIP + R"(","has_rat":true,"has_game_cfg":true,"has_exe":true})");

  // A port value that is not a number reads as 0.
  WriteTestFile(folder.Sub("game.cfg"), "remote_admin_port = many\n");
  EXPECT_EQ(adminInfo(folder.path()).Port, 0);
}

// Each argument is checked before any file is touched. The port must be 1024 to 65535 and the user
// 2 to 20 letters, digits or _. The password must be 6 to 40 characters with no blanks or =, and
// the address may hold no blanks or line breaks. After all the refusals game.cfg is unchanged,
// admin.cfg does not exist and no backup was made.
TEST_F(AdminCfgTest, EnableRatRefusesBadArgumentsAndWritesNothing) {
  TempDir folder;
  WriteTestFile(folder.Sub("game.cfg"), "x = 1\n");
  struct Case {
    int64_t port;
    std::string user, password, address, error;
  } cases[] = {
      {80, "Admin", "secret1", "", "choose a port between 1024 and 65535 (for example 40000)"},
      {65536, "Admin", "secret1", "", "choose a port between 1024 and 65535 (for example 40000)"},
      {40000, "A", "secret1", "", "user name: 2 to 20 letters, numbers or _"},
      {40000, "Ad min", "secret1", "", "user name: 2 to 20 letters, numbers or _"},
      {40000, "Ad-min", "secret1", "", "user name: 2 to 20 letters, numbers or _"},
      {40000, std::string(21, 'a'), "secret1", "", "user name: 2 to 20 letters, numbers or _"},
      {40000, "Admin", "abc", "", "password: 6 to 40 characters, no spaces or ="},
      {40000, "Admin", "sec ret1", "", "password: 6 to 40 characters, no spaces or ="},
      {40000, "Admin", "sec=ret1", "", "password: 6 to 40 characters, no spaces or ="},
      {40000, "Admin", std::string(41, 'a'), "", "password: 6 to 40 characters, no spaces or ="},
      {40000, "Admin", "secret1", "1.2.3.4\r\nevil\tpw\tFF", "address: no spaces or line breaks"},
  };
  for (const Case& c : cases) {
    absl::Status s = enableRAT(folder.path(), c.port, c.user, c.password, c.address);
    EXPECT_EQ(std::string(s.message()), c.error) << c.port << " " << c.user << " " << c.password;
  }
  EXPECT_EQ(ReadTestFile(folder.Sub("game.cfg")), "x = 1\n");
  EXPECT_FALSE(FileExists(folder.Sub("admin.cfg")));
  EXPECT_EQ(CountBackups(folder.path(), "game.cfg"), 0);
}

// The port line is replaced in place, keeping the comment and the CRLF endings. admin.cfg is
// created with one tab-separated line granting FF. Only game.cfg, which already existed, gets a
// backup.
TEST_F(AdminCfgTest, EnableRatCreatesAdminCfg) {
  TempDir folder;
  WriteTestFile(folder.Sub("game.cfg"), "// port\r\nremote_admin_port = 0\r\n");
  ASSERT_TRUE(enableRAT(folder.path(), 40000, "Admin", "S3cret!", "127.0.0.1").ok());
  EXPECT_EQ(ReadTestFile(folder.Sub("game.cfg")), "// port\r\nremote_admin_port = 40000\r\n");
  EXPECT_EQ(ReadTestFile(folder.Sub("admin.cfg")), "Admin\tS3cret!\tFF\r\n");
  EXPECT_EQ(CountBackups(folder.path(), "admin.cfg"), 0);
  EXPECT_EQ(CountBackups(folder.path(), "game.cfg"), 1);
}

// The line whose first field is the user in any letter case ("  ADMIN old 7f extra") is replaced
// in place, and the line with "=" as its second field stays. The blank and blank-only lines at the
// end are dropped, and the old file is backed up.
TEST_F(AdminCfgTest, EnableRatReplacesTheUsersLinesAndKeepsOthers) {
  TempDir folder;
  WriteTestFile(folder.Sub("game.cfg"), "remote_admin_port = 1\n");
  const std::string before =
      "// accounts\r\n"
      "guest\tpw\t3f\r\n"
      "  ADMIN old 7f extra\r\n"
      "admin = not an account\r\n"
      "\r\n"
      "   \r\n";
  WriteTestFile(folder.Sub("admin.cfg"), before);
  ASSERT_TRUE(enableRAT(folder.path(), 40000, "admin", "n3wPass", "10.0.0.7").ok());
  EXPECT_EQ(ReadTestFile(folder.Sub("admin.cfg")),
            "// accounts\r\nguest\tpw\t3f\r\nadmin\tn3wPass\tFF\r\nadmin = not an account\r\n");
  EXPECT_EQ(CountBackups(folder.path(), "admin.cfg"), 1);
  // No ip_restrict line in the file: none is added, whatever the address.
  EXPECT_FALSE(absl::StrContains(ReadTestFile(folder.Sub("admin.cfg")), "ip_restrict"));
}

TEST_F(AdminCfgTest, EnableRatAddsRestrictionOnlyWhenNeeded) {
  TempDir folder;
  WriteTestFile(folder.Sub("game.cfg"), "");
  WriteTestFile(folder.Sub("admin.cfg"), "ip_restrict = 10.0.0.*\r\n");
  ASSERT_TRUE(enableRAT(folder.path(), 40000, "Admin", "S3cret!", "10.0.0.7").ok());
  EXPECT_EQ(ReadTestFile(folder.Sub("admin.cfg")),
            "ip_restrict = 10.0.0.*\r\nAdmin\tS3cret!\tFF\r\n");
  ASSERT_TRUE(enableRAT(folder.path(), 40000, "Admin", "S3cret!", "127.0.0.1").ok());
  EXPECT_EQ(ReadTestFile(folder.Sub("admin.cfg")),
            "ip_restrict = 10.0.0.*\r\nAdmin\tS3cret!\tFF\r\nip_restrict = 127.0.0.1\r\n");
}

// A password holding @, #, ; and ! is written so that checkPassword accepts it once the game
// folder points there.
TEST_F(AdminCfgTest, EnableRatWrittenAccountReadsBack) {
  TempDir folder;
  WriteTestFile(folder.Sub("game.cfg"), "");
  ASSERT_TRUE(enableRAT(folder.path(), 40000, "Admin", "p@ss#;w0rd!", "").ok());
  ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = folder.path(); }).ok());
  EXPECT_TRUE(checkPassword("p@ss#;w0rd!"));
}

// Without game.cfg the call fails with an open error and writes no admin.cfg. When admin.cfg is a
// folder, the read error is returned and the folder's content is left in place.
TEST_F(AdminCfgTest, EnableRatFailures) {
  TempDir folder;
  // No game.cfg: nothing is written.
  absl::Status s = enableRAT(folder.path(), 40000, "Admin", "S3cret!", "");
  EXPECT_TRUE(absl::StartsWith(s.message(), "could not update game.cfg: open ")) << s;
  EXPECT_FALSE(FileExists(folder.Sub("admin.cfg")));
  // An admin.cfg that exists but cannot be read is not replaced.
  WriteTestFile(folder.Sub("game.cfg"), "");
  ASSERT_EQ(mkdir(folder.Sub("admin.cfg").c_str(), 0755), 0);
  WriteTestFile(folder.Sub("admin.cfg/keep"), "x");
  s = enableRAT(folder.path(), 40000, "Admin", "S3cret!", "");
  EXPECT_TRUE(absl::StartsWith(s.message(), "could not read admin.cfg: ")) << s;
  EXPECT_EQ(ReadTestFile(folder.Sub("admin.cfg/keep")), "x");
}

}  // namespace
}  // namespace dmk
