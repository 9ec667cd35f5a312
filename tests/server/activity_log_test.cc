/*
 * Tests the shared activity log: that it keeps a bounded, ordered window of entries, that
 * arguments are inserted as they are, and how kinds and times show up in a snapshot. The log is
 * state shared by all tests, so the fixture empties it before each test and every test reads back
 * through LogSnapshot.
 */
#include "server/activity_log.h"

#include <string>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace dmk {
namespace {

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLogForTesting(); }
};

TEST_F(ActivityLogTest, KeepsTheLatest120InOrder) {
  // 121 calls are one more than the log keeps, so the oldest entry, "entry 1", must fall out.
  for (int i = 1; i <= 121; ++i) logf(LogKind::kInfo, "entry %d", i);
  std::vector<LogEntry> log = LogSnapshot();
  ASSERT_EQ(log.size(), 120u);
  EXPECT_EQ(log.front().Text, "entry 2");
  EXPECT_EQ(log.back().Text, "entry 121");
  for (size_t i = 0; i < log.size(); ++i) {
    // Index i holds entry i + 2: log[0] is "entry 2" and log[119] is "entry 121", with no gaps or
    // reordering.
    EXPECT_EQ(log[i].Text, absl::StrFormat("entry %d", i + 2));
  }
}

TEST_F(ActivityLogTest, ArgumentsAreNeverFormattedAgain) {
  // The argument holds conversion specifiers, and it must come out literally, so a formatted line
  // is never fed through formatting a second time.
  logf(LogKind::kOk, "Logged in from %s", "100%s %d %n");
  logf(LogKind::kErr, "%s failed: %s", "Kick", "bad 50% input");
  std::vector<LogEntry> log = LogSnapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Text, "Logged in from 100%s %d %n");
  // In a snapshot, kinds read as short lower-case words: kOk becomes "ok" and kErr becomes "err".
  EXPECT_EQ(log[0].Kind, "ok");
  EXPECT_EQ(log[1].Text, "Kick failed: bad 50% input");
  EXPECT_EQ(log[1].Kind, "err");
}

TEST_F(ActivityLogTest, TimeOfDayFormatAndKinds) {
  logf(LogKind::kInfo, "%s %s started", "Dunmark", "1.0.0-beta.1");
  logf(LogKind::kInfo, "second");
  std::vector<LogEntry> log = LogSnapshot();
  ASSERT_EQ(log.size(), 2u);
  // T is a 24-hour HH:MM:SS time of day, so hours run from 00 to 23.
  EXPECT_TRUE(RE2::FullMatch(log[0].T, R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")) << log[0].T;
  EXPECT_EQ(log[0].Text, "Dunmark 1.0.0-beta.1 started");
  EXPECT_EQ(log[0].Kind, "info");
  // Entries keep the order of the calls and their times never run backwards.
  EXPECT_LE(log[0].T, log[1].T);
}

}  // namespace
}  // namespace dmk
