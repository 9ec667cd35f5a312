#include "platform_linux/candidates.h"

#include <unistd.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;

TEST(FindJoCandidatesTest, WalksTheHomeFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  ScopedEnv no_fake("DMK_FAKE_CANDIDATES", nullptr);
  for (const char* rel : {
           "jo/JointOps.exe",                   // first, and only once
           "a/b/c/d/e/f/JointOps.exe",          // six levels down: found
           "a/b/c/d/e/f/g/JointOps.exe",        // seven: not found
           ".local/share/jo/JointOps.exe",      // hidden folder: not searched
           ".wine-jo/drive_c/JO/JointOps.exe",  // Wine prefix: searched
           "games/Lower/jointops.EXE",          // only another case: not a candidate
           "games/Both/JOINTOPS.EXE",           // another case beside the exact name
           "games/Both/JointOps.exe",           //   gives the folder once
           "node_modules/x/JointOps.exe",       // skipped folder names
           "proc/JointOps.exe", "thinclient_drives/JointOps.exe",
           "games/JointOps.exe/readme.txt",  // a folder with the name is no file
       }) {
    WriteTestFile(home.Sub(rel), "");
  }
  ASSERT_EQ(symlink(home.Sub("a").c_str(), home.Sub("link").c_str()), 0);  // not followed
  EXPECT_THAT(findJOCandidates(), ElementsAre(home.Sub("jo"), home.Sub(".wine-jo/drive_c/JO"),
                                              home.Sub("a/b/c/d/e/f"), home.Sub("games/Both")));
}

TEST(FindJoCandidatesTest, EmptyHome) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  ScopedEnv no_fake("DMK_FAKE_CANDIDATES", nullptr);
  EXPECT_TRUE(findJOCandidates().empty());
}

TEST(FindJoCandidatesTest, FakeList) {
  {
    ScopedEnv fake("DMK_FAKE_CANDIDATES", "/a;/b");
    EXPECT_THAT(findJOCandidates(), ElementsAre("/a", "/b"));
  }
  ScopedEnv fake("DMK_FAKE_CANDIDATES", "/a;");
  EXPECT_THAT(findJOCandidates(), ElementsAre("/a", ""));
}

}  // namespace
}  // namespace dmk
