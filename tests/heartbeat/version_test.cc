/*
 * Tests the version helpers. verParts takes the first run of two or more dot-separated numbers in
 * any text into four fields, and newer compares two texts field by field. releaseVersion picks a
 * version from a release's DLL asset, and DecodeRelease reads the tag, page address and asset
 * names from parsed JSON.
 */
#include "heartbeat/version.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dmk {
namespace {

// The largest uint64_t, where overlong numbers stop.
constexpr uint64_t kMax = ~uint64_t{0};

TEST(VerPartsTest, FirstVersionInTheText) {
  struct Case {
    std::string text;
    VersionParts want;
  };
  // A lone number does not count: "7" gives zeros, and "2" in the fourth case is skipped for
  // 3.10.1. Past four numbers, the rest are dropped.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3, 0}},
      {"v1.4.2.7", {1, 4, 2, 7}},
      {"NHQHeartbeatDLL-1.5.zip", {1, 5, 0, 0}},
      {"release 2 of 3.10.1 and 4.5", {3, 10, 1, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"no digits", {0, 0, 0, 0}},
      {"7", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      // Numbers past the type's range saturate; they never wrap or throw.
      {"99999999999999999999999.1", {kMax, 1, 0, 0}},
      {"1.18446744073709551616", {1, kMax, 0, 0}},
      {"1.18446744073709551615", {1, kMax, 0, 0}},
      {"1.18446744073709551614", {1, kMax - 1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(verParts(c.text), c.want) << c.text;
}

TEST(NewerTest, ComparesNumberByNumber) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1.4.3", "1.4.2.7", true},  {"1.4.2.0", "1.4.2", false},
      {"1.4.2", "1.4.2.0", false}, {"1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.10", false},  {"v2.0", "1.99.99.99", true},
      {"", "1.0", false},          {"1.0", "", true},
      {"x", "y", false},           {"99999999999999999999.0", "18446744073709551615.9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ReleaseVersionTest, TheDllAssetDecides) {
  struct Case {
    ghRelease release;
    bool found;
    std::string version;
  };
  // The first asset whose name matches the DLL name in any letter case decides. A version in its
  // name wins; otherwise the tag's version is used, and with no such asset, found is false.
  const std::vector<Case> cases = {
      {{"v1.5.0", "u", {"NHQHeartbeatDLL-1.4.9.zip"}}, true, "1.4.9"},
      {{"v1.5.0", "u", {"nhqheartbeatdll.zip"}}, true, "1.5.0"},
      {{"", "u", {"NHQHEARTBEATDLL.zip"}}, true, ""},
      {{"1.6", "u", {"readme.txt", "nhqheartbeatdll_x64.zip", "NHQHeartbeatDLL-9.9.zip"}},
       true,
       "1.6"},
      {{"v1.5.0", "u", {"source.zip", "heartbeat-1.5.zip"}}, false, ""},
      {{"v1.5.0", "u", {}}, false, ""},
  };
  for (const Case& c : cases) {
    const ReleaseVersion v = releaseVersion(c.release);
    EXPECT_EQ(v.found, c.found) << c.release.Tag;
    EXPECT_EQ(v.version, c.version) << c.release.Tag;
  }
}

TEST(DecodeReleaseTest, ReadsOnlyWhatItNeedsAndToleratesOddTypes) {
  // Keys match in any case (TAG_NAME), and a non-string html_url becomes empty. Asset entries that
  // are not objects or lack a name become empty strings and keep their places.
  ghRelease r = DecodeRelease(Json::parse(
      R"({"TAG_NAME": "v2", "html_url": 5, "assets": [{"name": "a"}, 7, {"size": 1}]})"));
  EXPECT_EQ(r.Tag, "v2");
  EXPECT_EQ(r.URL, "");
  EXPECT_EQ(r.Assets, (std::vector<std::string>{"a", "", ""}));
  // A top-level array yields no assets instead of failing.
  EXPECT_TRUE(DecodeRelease(Json::array()).Assets.empty());
}

}  // namespace
}  // namespace dmk
