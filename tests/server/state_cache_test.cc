// The kept parts of the state document and the kept looks outside the
// program: when they are built or looked up again, and when not.
#include "server/state_cache.h"

#include <string>
#include <utility>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "platform_linux/atomic_file.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

TEST(CachedPartTest, BuildsOncePerKey) {
  CachedPart<int> part;
  int builds = 0;
  auto build = [&] { return "built " + std::to_string(++builds); };
  const auto first = part.Get(1, build);
  EXPECT_EQ(*first, "built 1");
  // The same key: the very same kept bytes, nothing built.
  EXPECT_EQ(part.Get(1, build), first);
  EXPECT_EQ(*part.Get(2, build), "built 2");
  // A key seen before but not the last one is built again.
  EXPECT_EQ(*part.Get(1, build), "built 3");
  EXPECT_EQ(builds, 3);
}

TEST(RecentLookTest, LooksAgainWhenTheKeyMovesOrTheAnswerIsTooOld) {
  struct Case {
    const char* name;
    absl::Duration max_age;
    int second_key;
    int looks_after_second_get;
  };
  const Case cases[] = {
      {"same key, never too old: kept", absl::InfiniteDuration(), 1, 1},
      {"other key, never too old: looked again", absl::InfiniteDuration(), 2, 2},
      {"same key, no answer young enough: looked again", -absl::Nanoseconds(1), 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentLook<int, std::string> look(c.max_age);
    int looks = 0;
    auto fetch = [&] { return "answer " + std::to_string(++looks); };
    EXPECT_EQ(look.Get(1, fetch), "answer 1");
    EXPECT_EQ(look.Get(c.second_key, fetch), "answer " + std::to_string(c.looks_after_second_get));
    EXPECT_EQ(looks, c.looks_after_second_get);
  }
}

// A file written by the program itself moves the key that kept file stats
// are looked up with, so such a write is seen at the next look however young
// the kept answer is.
TEST(RecentLookTest, OwnFileWritesMoveTheKey) {
  testing::TempDir dir;
  const std::string path = dir.Sub("admin.cfg");
  RecentLook<std::pair<std::string, uint64_t>, std::string> look(absl::InfiniteDuration());
  auto read = [&] {
    absl::StatusOr<std::string> text = ReadFile(path);
    return text.ok() ? *text : std::string("<missing>");
  };
  EXPECT_EQ(look.Get({path, ownFileWrites()}, read), "<missing>");
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600).ok());
  EXPECT_EQ(look.Get({path, ownFileWrites()}, read), "one");
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600).ok());
  EXPECT_EQ(look.Get({path, ownFileWrites()}, read), "two");
  // A failed write changes nothing and need not move the key.
  EXPECT_FALSE(WriteFileAtomic(dir.Sub("no/such/folder/x"), "three", 0600).ok());
  EXPECT_EQ(look.Get({path, ownFileWrites()}, read), "two");
}

}  // namespace
}  // namespace dmk
