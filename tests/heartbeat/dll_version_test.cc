/*
 * Tests reading a version string from the dinput8.dll file in a folder. FakeDll builds byte images
 * that may hold a UTF-16 name marker and a signature followed by packed version words. The cases
 * check that heartbeatVersion and installedHeartbeat agree. A missing file or a file without the
 * name gives an empty result. The name without a whole version block gives "unknown", and
 * otherwise the result is dotted numbers. The last test counts reads to show that
 * installedHeartbeat reuses its answer until the file's size or modification time changes.
 */
#include "heartbeat/dll_version.h"

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;

// Encodes v in four bytes, lowest byte first; for example, 0x00010004 becomes 04 00 01 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A DLL-like file: some bytes, the UTF-16 name, and a fixed version block.
std::string FakeDll(bool with_name, bool with_info, uint16_t a, uint16_t b, uint16_t c,
                    uint16_t d) {
  // The leading bytes and 64 zeros place the name and signature at an offset past the start of the
  // file.
  std::string bytes = "MZ\x90";
  bytes += std::string(64, '\0');
  // The marker is the UTF-16 label, two zero bytes, then the UTF-16 name. Without it, the cases
  // expect an empty result even when a version block follows.
  if (with_name) bytes += utf16Bytes("CompanyName") + std::string(2, '\0') + utf16Bytes("NovaHQ");
  bytes += std::string(7, '\0');
  if (with_info) {
    bytes += "\xBD\x04\xEF\xFE";
    bytes += Le32(0x00010000);  // structure version
    // Each word packs two numbers with the first in the high half, so a=1, b=4 gives 0x00010004.
    bytes += Le32(static_cast<uint32_t>(a) << 16 | b);
    bytes += Le32(static_cast<uint32_t>(c) << 16 | d);
    // These trailing zeros complete the block; the cut case below removes them plus one more byte.
    bytes += std::string(36, '\0');
  }
  return bytes;
}

TEST(Utf16BytesTest, LowByteFirst) {
  EXPECT_EQ(utf16Bytes("NovaHQ"), std::string("N\0o\0v\0a\0H\0Q\0", 12));
  EXPECT_EQ(utf16Bytes(""), "");
}

TEST(HeartbeatVersionTest, Fixtures) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  std::string cut = FakeDll(true, true, 1, 4, 2, 0);
  // Dropping the 36 tail bytes and one more splits the last version word, which must read as
  // "unknown" rather than as a partial number.
  cut.resize(cut.size() - 36 - 1);  // 15 bytes left from the signature
  // The ascii case shows the name must be UTF-16 to count. "three numbers" shows that a zero
  // fourth number is left off.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"foreign", FakeDll(false, true, 1, 4, 2, 0), ""},
      {"ascii name only", std::string("NovaHQ") + "\xBD\x04\xEF\xFE" + std::string(16, '\1'), ""},
      {"no version info", FakeDll(true, false, 0, 0, 0, 0), "unknown"},
      {"cut version info", cut, "unknown"},
      {"three numbers", FakeDll(true, true, 1, 4, 2, 0), "1.4.2"},
      {"four numbers", FakeDll(true, true, 1, 4, 2, 7), "1.4.2.7"},
      {"large numbers", FakeDll(true, true, 65535, 0, 300, 65535), "65535.0.300.65535"},
      {"empty", std::string(), ""},
  };
  for (const Case& c : cases) {
    // Each case gets a new TempDir, so no case sees a file or path from an earlier one.
    TempDir dir;
    if (c.content.has_value()) WriteTestFile(dir.Sub("dinput8.dll"), *c.content);
    EXPECT_EQ(heartbeatVersion(dir.path()), c.want) << c.name;
    EXPECT_EQ(installedHeartbeat(dir.path()), c.want) << c.name;
  }
  // An empty folder path gives an empty result.
  EXPECT_EQ(installedHeartbeat(""), "");
}

TEST(HeartbeatVersionTest, RealVersionResource) {
#ifdef DMK_HEARTBEAT_FIXTURE_DLL
  TempDir dir;
  WriteTestFile(dir.Sub("dinput8.dll"), ReadTestFile(DMK_HEARTBEAT_FIXTURE_DLL));
  EXPECT_EQ(heartbeatVersion(dir.path()), "1.4.2.7");
#else
  // Without the built fixture DLL, this test is skipped rather than failed.
  GTEST_SKIP() << "binutils-mingw-w64 was missing at build time; run scripts/setup";
#endif
}

TEST(InstalledHeartbeatTest, ReadsAgainOnlyWhenTheFileChanges) {
  TempDir dir;
  const std::string dll = dir.Sub("dinput8.dll");
  WriteTestFile(dll, FakeDll(true, true, 1, 4, 2, 0));
  EXPECT_EQ(installedHeartbeat(dir.path()), "1.4.2");
  // The count is taken after the first call, so an unchanged second call must add no read.
  const int reads = DllReadsForTesting();
  EXPECT_EQ(installedHeartbeat(dir.path()), "1.4.2");
  EXPECT_EQ(DllReadsForTesting(), reads);

  // A new version with another size.
  WriteTestFile(dll, FakeDll(true, true, 1, 4, 3, 0) + "padding");
  EXPECT_EQ(installedHeartbeat(dir.path()), "1.4.3");
  EXPECT_EQ(DllReadsForTesting(), reads + 1);

  // Same size, another modification time.
  WriteTestFile(dll, FakeDll(true, true, 1, 4, 4, 0) + "paddinG");
  const auto t = std::filesystem::last_write_time(dll);
  // The time is moved 5 seconds forward so the change does not depend on the clock resolution
  // between the two writes.
  std::filesystem::last_write_time(dll, t + std::chrono::seconds(5));
  EXPECT_EQ(installedHeartbeat(dir.path()), "1.4.4");
  EXPECT_EQ(DllReadsForTesting(), reads + 2);

  // Removed: "" and the cache is not touched.
  std::filesystem::remove(dll);
  EXPECT_EQ(installedHeartbeat(dir.path()), "");
  EXPECT_EQ(DllReadsForTesting(), reads + 2);
}

}  // namespace
}  // namespace dmk
