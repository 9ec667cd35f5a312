/*
 * Tests WriteFileAtomic, which writes through a path + ".tmp" file, and MakeDirs. The checks show
 * that an existing file is fully replaced with no .tmp left behind, that a new file receives the
 * given permission bits, and that a failed write leaves the old file unchanged. The error message
 * names the failing open. MakeDirs must create missing parents, accept a folder that already
 * exists, and fail when a path component is a file.
 */
#include "platform_linux/atomic_file.h"

#include <sys/stat.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::HasSubstr;

TEST(WriteFileAtomic, ReplacesWholeFileWithMode) {
  TempDir dir;
  std::string path = dir.Sub("f.json");
  // The old content is longer than the new, which proves the file is truncated rather than
  // overwritten in place.
  WriteTestFile(path, "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(ReadTestFile(path), "new");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // A fresh file takes the given mode.
  std::string fresh = dir.Sub("g.json");
  // The large body checks that all 100000 bytes reach the file.
  ASSERT_TRUE(WriteFileAtomic(fresh, std::string(100000, 'z'), 0640).ok());
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadTestFile(fresh).size(), 100000u);
}

TEST(WriteFileAtomic, FailureLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir.Sub("f.cfg");
  WriteTestFile(path, "precious");
  // The temporary file's name is taken by a folder: the write must fail
  // before anything touches the real file.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  absl::Status s = WriteFileAtomic(path, "new", 0600);
  EXPECT_FALSE(s.ok());
  // The error names the open of the temporary path.
  EXPECT_THAT(std::string(s.message()), HasSubstr("open " + path + ".tmp: "));
  EXPECT_EQ(ReadTestFile(path), "precious");
}

TEST(WriteFileAtomic, MissingFolderIsAnError) {
  TempDir dir;
  absl::Status s = WriteFileAtomic(dir.Sub("no/such/f"), "x", 0600);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("no such file or directory"));
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Sub("a/b/c"), 0755).ok());
  EXPECT_TRUE(FileExists(dir.Sub("a/b/c")));
  // A second call on a folder that already exists still succeeds.
  ASSERT_TRUE(MakeDirs(dir.Sub("a/b/c"), 0755).ok());
  WriteTestFile(dir.Sub("file"), "x");
  // A regular file in the path makes the call fail.
  EXPECT_FALSE(MakeDirs(dir.Sub("file/sub"), 0755).ok());
}

}  // namespace
}  // namespace dmk
