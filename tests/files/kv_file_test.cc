/*
 * Tests the key-value settings reader and rewriter. kvValues turns text into a key-to-value map.
 * kvWrite reads a file, applies a map of updates, saves the old contents under a time-stamped
 * backup name and then replaces the file by way of a ".tmp" file beside it. The rewrite table
 * checks that only the value of the first matching line changes and that missing keys are
 * appended. Other tests check that failures leave the file as it was, and cover backup pruning,
 * permission bits, concurrent writers and how the config paths follow the game folder.
 */
#include "files/kv_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "files/game_file_write.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Collects the entries of dir whose names start with name plus "." and end in ".bak". For name
// "game.cfg", "game.cfg.0.bak" matches but "game.cfg2.20000101-000000.bak" does not, because the
// prefix needs the dot right after the name. A folder that cannot be opened gives an empty list.
std::vector<std::string> Backups(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (absl::StartsWith(n, name + ".") && absl::EndsWith(n, ".bak")) out.push_back(n);
  }
  closedir(d);
  // readdir returns entries in no set order, so sorting by bytes lets tests compare whole lists
  // with ElementsAre.
  std::sort(out.begin(), out.end());
  return out;
}

// Each input line exercises one parser rule: comment lines starting with "//", ";" or "#", the
// section header, the line without "=" and the key starting with a digit all yield nothing. Quotes
// are stripped, a trailing comment is cut, and only the first word of a bare value is kept.
TEST(KvValuesTest, ReadsValuesAsWritten) {
  const std::string text =
      "// remote_admin_port = 1\n"
      "; comment = 2\n"
      "# hash = 3\n"
      "[Section]\n"
      "no equals here\n"
      "9lives = 4\n"
      "\n"
      "game_name = \"Night Ops\"\r\n"
      "mpmaxplayers=32 // max\n"
      "key = a b\n"
      "empty =\n"
      "  indented\t=\t7 ; note\n"
      "mpmaxplayers = 64\n"
      "half = \"open\n"
      "last=\"\"";
  // mpmaxplayers maps to "32", not "64", so the first occurrence of a key wins. The unterminated
  // quote on "half" still gives "open", and the "\r" before the newline is not part of the value.
  EXPECT_THAT(kvValues(text),
              UnorderedElementsAre(Pair("game_name", "Night Ops"), Pair("mpmaxplayers", "32"),
                                   Pair("key", "a"), Pair("empty", ""), Pair("indented", "7"),
                                   Pair("half", "open"), Pair("last", "")));
}

// Comment-only and blank CRLF lines give an empty map, the same result as empty text.
TEST(KvValuesTest, EmptyAndSettinglessTexts) {
  EXPECT_THAT(kvValues(""), IsEmpty());
  EXPECT_THAT(kvValues("// only = comment\r\n\r\n"), IsEmpty());
}

// Keys are compared byte for byte, so "Key" and "key" are separate entries. Non-ASCII bytes in a
// value come back unchanged.
TEST(KvValuesTest, KeysAreCaseSensitiveAndBytesPassThrough) {
  auto v = kvValues("Key = 1\nkey = 2\nname = caf\xe9\xff\n");
  EXPECT_EQ(v["Key"], "1");
  EXPECT_EQ(v["key"], "2");
  EXPECT_EQ(v["name"], "caf\xe9\xff");
}

// One table row: name becomes the generated test's suffix, before is the starting file, updates go
// to kvWrite, and after is the exact expected file.
struct RewriteCase {
  const char* name;
  std::string before;
  std::map<std::string, std::string> updates;
  std::string after;
};

class KvWriteRewriteTest : public ::testing::TestWithParam<RewriteCase> {};

// Besides the exact output, checks that the backup named through the out-parameter, relative to
// the folder, holds the old contents byte for byte.
TEST_P(KvWriteRewriteTest, RewritesExactly) {
  const RewriteCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, c.before);
  std::string backup;
  ASSERT_TRUE(kvWrite(path, c.updates, &backup).ok());
  EXPECT_EQ(ReadTestFile(path), c.after);
  EXPECT_EQ(ReadTestFile(dir.Sub(backup)), c.before);
  // Every written value reads back whole.
  const std::map<std::string, std::string> values = kvValues(ReadTestFile(path));
  // map::at throws if kvValues lost the key, which gtest reports as a failure.
  for (const auto& [key, value] : c.updates) EXPECT_EQ(values.at(key), value) << key;
}

// The rows pin down several rules. Only the value token is replaced, keeping indent, separators,
// quotes and trailing comments. A value containing a blank, "/" or ";" gets quotes. Keys found
// only in comments are appended. Appended keys follow std::map byte order, so "B" comes before "a"
// and "b". The line ending comes from the file, with LF for an empty file, and is added to an
// unterminated last line only when something is appended.
INSTANTIATE_TEST_SUITE_P(
    Table, KvWriteRewriteTest,
    ::testing::Values(
        RewriteCase{"comment_kept",
                    "mpmaxplayers = 24 // max\n",
                    {{"mpmaxplayers", "32"}},
                    "mpmaxplayers = 32 // max\n"},
        RewriteCase{"quoted_stays_quoted",
                    "game_name = \"Old Name\"\n",
                    {{"game_name", "New Name"}},
                    "game_name = \"New Name\"\n"},
        RewriteCase{
            "bare_stays_bare", "game_name = Old\n", {{"game_name", "New"}}, "game_name = New\n"},
        RewriteCase{"indent_and_empty_quotes",
                    "  join_password=\"\"\n",
                    {{"join_password", "abc"}},
                    "  join_password=\"abc\"\n"},
        RewriteCase{"rest_after_blank", "key = a b\n", {{"key", "c"}}, "key = c b\n"},
        // A value a bare line cannot hold whole is quoted; it reads back whole.
        RewriteCase{"blank_in_value_gets_quotes",
                    "game_name = Old // name\n",
                    {{"game_name", "My Server"}},
                    "game_name = \"My Server\" // name\n"},
        RewriteCase{"slash_or_semicolon_gets_quotes",
                    "a = 1\nb = 2\n",
                    {{"a", "x/y"}, {"b", "p;q"}},
                    "a = \"x/y\"\nb = \"p;q\"\n"},
        RewriteCase{"tabs_and_separator_kept",
                    "\tkey\t =\t1\t; x\n",
                    {{"key", "22"}},
                    "\tkey\t =\t22\t; x\n"},
        RewriteCase{"only_first_duplicate", "a = 1\na = 2\n", {{"a", "9"}}, "a = 9\na = 2\n"},
        RewriteCase{"comment_is_not_a_setting",
                    "// remote_admin_port = 1\nx = 1\n",
                    {{"remote_admin_port", "40000"}},
                    "// remote_admin_port = 1\nx = 1\nremote_admin_port = 40000\n"},
        RewriteCase{"each_line_keeps_its_ending",
                    "a = 1\r\nb = 2\nc = 3\r\n",
                    {{"a", "x"}, {"b", "y"}},
                    "a = x\r\nb = y\nc = 3\r\n"},
        RewriteCase{"crlf_file_appends_crlf",
                    "a = 1\r\n",
                    {{"z", "2"}, {"b", "3"}},
                    "a = 1\r\nb = 3\r\nz = 2\r\n"},
        RewriteCase{"lf_file_appends_lf", "a = 1\n", {{"b", "3"}}, "a = 1\nb = 3\n"},
        RewriteCase{"missing_last_ending_added", "a = 1", {{"b", "2"}}, "a = 1\nb = 2\n"},
        RewriteCase{"missing_last_ending_crlf",
                    "a = 1\r\nc = 0",
                    {{"b", "2"}},
                    "a = 1\r\nc = 0\r\nb = 2\r\n"},
        RewriteCase{"last_line_rewritten_without_ending", "a = 1", {{"a", "2"}}, "a = 2"},
        RewriteCase{"empty_file", "", {{"a", "1"}}, "a = 1\n"},
        RewriteCase{"appended_bare_unless_it_needs_quotes",
                    "x = 1\n",
                    {{"game_name", "Two Words"}, {"port", "40000"}},
                    "x = 1\ngame_name = \"Two Words\"\nport = 40000\n"},
        RewriteCase{"appended_in_byte_order",
                    "",
                    {{"b", "1"}, {"B", "2"}, {"a", "3"}},
                    "B = 2\na = 3\nb = 1\n"},
        RewriteCase{"other_lines_byte_for_byte",
                    "[Server]\n  ; note = x\n\n9x = 1\nodd line\xe9\nkey=1\n",
                    {{"key", "2"}},
                    "[Server]\n  ; note = x\n\n9x = 1\nodd line\xe9\nkey=2\n"},
        RewriteCase{"no_change_still_rewrites", "a = 1\n", {}, "a = 1\n"}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

// The error message must name the path, and the out-parameter is cleared from "stale" to empty.
// Neither the file nor any backup is created.
TEST(KvWriteTest, MissingFileFailsAndCreatesNothing) {
  TempDir dir;
  std::string backup = "stale";
  absl::Status s = kvWrite(dir.Sub("game.cfg"), {{"a", "1"}}, &backup);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), ::testing::HasSubstr(dir.Sub("game.cfg")));
  EXPECT_EQ(backup, "");
  EXPECT_FALSE(FileExists(dir.Sub("game.cfg")));
  EXPECT_THAT(Backups(dir.path(), "game.cfg"), IsEmpty());
}

// After success the ".tmp" file beside the target must be gone.
TEST(KvWriteTest, BackupNameHasTheStamp) {
  TempDir dir;
  WriteTestFile(dir.Sub("NHQHeartbeat.ini"), "SendRate=0\n");
  std::string backup;
  ASSERT_TRUE(kvWrite(dir.Sub("NHQHeartbeat.ini"), {{"SendRate", "64"}}, &backup).ok());
  EXPECT_TRUE(IsStampedBackupName(backup, "NHQHeartbeat.ini")) << backup;
  EXPECT_EQ(ReadTestFile(dir.Sub("NHQHeartbeat.ini")), "SendRate=64\n");
  EXPECT_FALSE(FileExists(dir.Sub("NHQHeartbeat.ini.tmp")));
}

// With five stamped backups already present, the new one is the sixth, so the oldest, 20010101, is
// removed. "0" and "mine" do not have the stamp form, so they survive pruning. The new backup's
// stamp is later than 2001 and its digits sort before "m", which places it just before
// "game.cfg.mine.bak".
TEST(KvWriteTest, PrunesToFiveStampedBackupsAndKeepsHandMadeCopies) {
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, "a = 0\n");
  // Five older backups, plus copies the user made that merely look alike.
  for (int i = 1; i <= 5; ++i) {
    // With i from 1 to 5, this gives "game.cfg.20010101-000000.bak" through
    // "game.cfg.20010105-000000.bak".
    WriteTestFile(dir.Sub(absl::StrCat("game.cfg.2001010", i, "-000000.bak")), "old");
  }
  WriteTestFile(dir.Sub("game.cfg.mine.bak"), "mine");
  WriteTestFile(dir.Sub("game.cfg.0.bak"), "zero");
  std::string backup;
  ASSERT_TRUE(kvWrite(path, {{"a", "1"}}, &backup).ok());  // the sixth
  std::vector<std::string> left = Backups(dir.path(), "game.cfg");
  EXPECT_THAT(left, ElementsAre("game.cfg.0.bak", "game.cfg.20010102-000000.bak",
                                "game.cfg.20010103-000000.bak", "game.cfg.20010104-000000.bak",
                                "game.cfg.20010105-000000.bak", backup, "game.cfg.mine.bak"));
  // Other files' backups are not this file's.
  WriteTestFile(dir.Sub("game.cfg2.20000101-000000.bak"), "x");
  // The backup out-parameter can be left out.
  ASSERT_TRUE(kvWrite(path, {{"a", "2"}}).ok());
  EXPECT_TRUE(FileExists(dir.Sub("game.cfg2.20000101-000000.bak")));
}

// When two writes get the same stamp, the second overwrites the shared backup, so it holds "a =
// 1", the state just before the last write.
TEST(KvWriteTest, SameSecondSharesBackupHoldingFirstRewrite) {
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, "a = 0\n");
  std::string b1, b2;
  // Retry until both rewrites fall in one second (the first attempt nearly always does).
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(kvWrite(path, {{"a", "1"}}, &b1).ok());
    ASSERT_TRUE(kvWrite(path, {{"a", "2"}}, &b2).ok());
    if (b1 == b2) break;
  }
  ASSERT_EQ(b1, b2);
  EXPECT_EQ(ReadTestFile(dir.Sub(b2)), "a = 1\n");
  EXPECT_EQ(ReadTestFile(path), "a = 2\n");
}

// Puts folders where the next few seconds' backups would go, so the backup
// write fails whatever the clock says (this works as root too).
void BlockBackups(const TempDir& dir, const std::string& name) {
  // Covers one second before now to 29 after, so slow test runs still hit a blocked name. The
  // ".tmp" suffix reflects that the backup is written through a temporary path of its own. The
  // mkdir results are ignored, since a folder already in place blocks the path as well.
  absl::Time now = absl::Now();
  for (int s = -1; s < 30; ++s) {
    std::string bak = absl::StrCat(dir.Sub(name), ".", BackupStamp(now + absl::Seconds(s)), ".bak");
    mkdir((bak + ".tmp").c_str(), 0755);
  }
}

// The backup fails before the target is touched, so the file keeps its contents, no target ".tmp"
// is left, and the out-parameter is cleared.
TEST(KvWriteTest, FailedBackupLeavesFileUntouched) {
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, "a = 0\n");
  BlockBackups(dir, "game.cfg");
  std::string backup = "stale";
  absl::Status s = kvWrite(path, {{"a", "1"}}, &backup);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(backup, "");
  EXPECT_EQ(ReadTestFile(path), "a = 0\n");
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

TEST(KvWriteTest, FailedTempWriteLeavesFileUntouched) {
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, "a = 0\n");
  // A folder at game.cfg.tmp makes the temporary write fail after the backup already exists.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  std::string backup = "stale";
  absl::Status s = kvWrite(path, {{"a", "1"}}, &backup);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), ::testing::HasSubstr("game.cfg.tmp"));
  // The out-parameter is empty even though a backup file was made.
  EXPECT_EQ(backup, "");
  EXPECT_EQ(ReadTestFile(path), "a = 0\n");
  // The backup was made before the failure and stays.
  EXPECT_EQ(Backups(dir.path(), "game.cfg").size(), 1u);
}

TEST(KvWriteTest, KeepsPermissionBitsOfTheFile) {
  TempDir dir;
  const std::string path = dir.Sub("admin-like.cfg");
  WriteTestFile(path, "a = 0\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::string backup;
  ASSERT_TRUE(kvWrite(path, {{"a", "1"}}, &backup).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, leaving only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The backup must get the same restricted 0600 mode as the file.
  ASSERT_EQ(stat(dir.Sub(backup).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Eight threads each add a different key, k0 to k7, to one file. Expecting 9 keys means kvWrite
// must serialize read-modify-write on a path within the process. Pruning still holds the stamped
// backups to at most five.
TEST(KvWriteTest, ConcurrentRewritesOfOneFileLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir.Sub("game.cfg");
  WriteTestFile(path, "keep = 1\n");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread appends its own key; a lost read-modify-write drops one.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(kvWrite(path, {{absl::StrCat("k", i), "v"}}).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto values = kvValues(ReadTestFile(path));
  EXPECT_EQ(values.size(), kThreads + 1u);
  EXPECT_LE(Backups(dir.path(), "game.cfg").size(), 5u);
}

// Both SetUp and TearDown reset the global config so tests do not see each other's settings. data_
// is declared before env_, so it exists when env_ reads its path to set DMK_DATA.
class ConfigPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConfigForTesting(); }
  void TearDown() override { ResetConfigForTesting(); }
  TempDir data_;
  ::dmk::testing::ScopedEnv env_{"DMK_DATA", data_.path()};
};

TEST_F(ConfigPathsTest, PathsFollowTheGameFolder) {
  ASSERT_TRUE(updateConf([](Config& c) { c.JODir = "/games/jo"; }).ok());
  EXPECT_EQ(gameCfgPath(), "/games/jo/game.cfg");
  EXPECT_EQ(iniPath(), "/games/jo/NHQHeartbeat.ini");
  EXPECT_EQ(adminCfgPath(), "/games/jo/admin.cfg");
  // The trailing slash in "/other/" does not lead to a doubled separator in the joined path.
  ASSERT_TRUE(updateConf([](Config& c) { c.JODir = "/other/"; }).ok());
  EXPECT_EQ(gameCfgPath(), "/other/game.cfg");
}

}  // namespace
}  // namespace dmk
