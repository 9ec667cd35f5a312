/*
 * Checks the parsers that turn the game's admin replies into records: mission lists, player
 * tables, name=value settings, weapon states and chat. It also covers helpers for the first line,
 * the game state word and chat cleanup, and the JSON field order of the records. Each parser takes
 * a whole reply and keeps only the lines it recognises, in reply order.
 */
#include "rat/parsers.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A mission line is a number, a colon, then a file name ending in .bms in any case. The display
// name drops the extension and turns underscores into spaces. Current is set only by the uppercase
// marker. For example, "  12:Jungle_Fever.BMS\r\r" gives 12 and "Jungle Fever".
TEST(ParseMissionsTest, Lines) {
  struct Case {
    std::string line;
    std::vector<Mission> want;
  } cases[] = {
      {"3: VrK_CQB_TR.bms <-- CURRENT MISSION", {{3, "VrK_CQB_TR.bms", "VrK CQB TR", true}}},
      {"3: VrK_CQB_TR.bms <-- current mission", {{3, "VrK_CQB_TR.bms", "VrK CQB TR", false}}},
      {"  12:Jungle_Fever.BMS\r\r", {{12, "Jungle_Fever.BMS", "Jungle Fever", false}}},
      {"7: Two Words_Map.bms", {{7, "Two Words_Map.bms", "Two Words Map", false}}},
      // The lazy file name stops at the first ".bms" that ends a word.
      {"1: a.bms.bms", {{1, "a.bms", "a", false}}},
      {"4: no_map_here.txt", {}},
      {"Mission List:", {}},
      {"x: Named.bms", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMissions(c.line), c.want) << c.line;
}

TEST(ParseMissionsTest, KeepsReplyOrderAndSkipsOtherLines) {
  const std::vector<Mission> got =
      parseMissions("1: B.bms\nheader\n2: A.bms  <-- CURRENT MISSION\n\n3: C.bms");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].File, "B.bms");
  EXPECT_TRUE(got[1].Current);
  EXPECT_EQ(got[2].Index, 3);
}

// A row needs six trailing integers. The name is everything before them, with runs of whitespace
// collapsed, so "Big Bad  Wolf" becomes "Big Bad Wolf". A Host row is dropped when its index is 0,
// in any letter case; Host at index 4 is kept.
TEST(ParsePlayersTest, Rows) {
  struct Case {
    std::string line;
    std::vector<Player> want;
  } cases[] = {
      {"Big Bad  Wolf 12 1 3 20 5 80", {{12, "Big Bad Wolf", 1, 3, 20, 5, 80}}},
      {"\tViper\t 3 2 0 -1 4 120\r", {{3, "Viper", 2, 0, -1, 4, 120}}},
      {"Six 1 2 3 4 5", {}},    // only 6 fields
      {"Odd 1 2 x 4 5 6", {}},  // non-numeric among the last six
      {"Odd 1 2 3 4 5 6ms", {}},
      {"Dash 1 2 3 4 5 --6", {}},
      {"NAME IDX TEAM CLASS KILLS DEATHS PING", {}},  // header row
      {"name a b c d e f", {}},
      {"Host 0 0 0 0 0 0", {}},  // the server's own row
      {"HOST 0 1 1 1 1 1", {}},
      {"Host 4 1 0 2 3 40", {{4, "Host", 1, 0, 2, 3, 40}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePlayers(c.line), c.want) << c.line;
}

TEST(ParsePlayersTest, TableWithHeaderAndHostRow) {
  const std::string reply =
      "NAME                   IDX  TEAM CLASS KILLS DEATHS  PING\n"
      "Host                     0     0     0     0      0     0\n"
      "Ghost                    2     2     0     7      1    36\n"
      "Big Bad  Wolf           12     1     3    20      5    80\n";
  const std::vector<Player> got = parsePlayers(reply);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "Ghost");
  EXPECT_EQ(got[1].Name, "Big Bad Wolf");
}

TEST(ParseSettingsTest, NameEqualsValue) {
  // Values are trimmed but keep inner spaces. A repeated name takes the later value (KillLimit
  // ends as 75). A name starting with a digit, containing an underscore, or lacking '=' is
  // dropped.
  EXPECT_THAT(parseSettings("FriendlyFire = 1\r\n   KillLimit=50   \nServerName =  My  Server \n"
                            "9Bad = 1\nno equals here\nUnder_score = 1\nKillLimit = 75\r"),
              ElementsAre(Pair("FriendlyFire", "1"), Pair("KillLimit", "75"),
                          Pair("ServerName", "My  Server")));
  EXPECT_THAT(parseSettings("Empty =\n"), ElementsAre(Pair("Empty", "")));
  EXPECT_THAT(parseSettings(""), IsEmpty());
}

// A leading number is required, with optional #, ), dot, colon or dash around it. The state must
// be a whole word and is uppercased, and "Armoury" becomes "ARMORY". It may follow '=', '-' or
// ':', sit in parentheses, or stand after a space.
TEST(ParseWeaponsTest, Lines) {
  struct Case {
    std::string line;
    std::vector<Weapon> want;
  } cases[] = {
      {"#12) M4 = Armoury", {{12, "M4", "ARMORY"}}},
      {"5: Knife (NEVER)", {{5, "Knife", "NEVER"}}},
      {"1: M16A2 = ALWAYS\r", {{1, "M16A2", "ALWAYS"}}},
      {" 15. RPG-7 - armory", {{15, "RPG-7", "ARMORY"}}},
      {"3 - Barrett .50: never", {{3, "Barrett .50", "NEVER"}}},
      {"22 Smoke Grenade ALWAYS", {{22, "Smoke Grenade", "ALWAYS"}}},
      {"4: Sometimes", {}},
      {"Knife = ALWAYS", {}},  // no number
      {"6: NEVERMORE", {}},    // the state must be a whole word
  };
  for (const Case& c : cases) EXPECT_EQ(parseWeapons(c.line), c.want) << c.line;
}

// Forty messages are kept down to the last 30, so the first kept is Player11 (40 - 30 + 1). Blank
// lines and lines starting with "OK -", "ok -", "Error:" or "usage:" are skipped. Kept lines are
// trimmed.
TEST(ParseChatTest, SkipsStatusLinesAndKeepsTheLast30) {
  std::vector<std::string> lines = {"OK - 40 chat lines", "", "   "};
  for (int i = 1; i <= 40; ++i) lines.push_back(absl::StrFormat("  Player%d: hello %d \r", i, i));
  lines.push_back("ok - done");
  lines.push_back("Error: something");
  lines.push_back("usage: CHAT GET");
  const std::vector<std::string> got = parseChat(absl::StrJoin(lines, "\n"));
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front(), "Player11: hello 11");
  EXPECT_EQ(got.back(), "Player40: hello 40");
  // "OK" without the dash is a message like any other.
  EXPECT_THAT(parseChat("OK lets go\nOK-no space"), ElementsAre("OK lets go", "OK-no space"));
  EXPECT_THAT(parseChat(""), IsEmpty());
}

// Returns the first line that is not blank, trimmed. If there is none, it returns "(no answer)".
TEST(FirstLineTest, Cases) {
  EXPECT_EQ(firstLine(""), "(no answer)");
  EXPECT_EQ(firstLine("\n  \n\t\r\n"), "(no answer)");
  EXPECT_EQ(firstLine("\n  OK - Entry Added: A.bms \r\nsecond"), "OK - Entry Added: A.bms");
}

// The "Current State" key must match exactly in case. Spaces around '=' are optional. The word
// after it is returned, or an empty string when the key is absent.
TEST(GameStateWordTest, Cases) {
  EXPECT_EQ(gameStateWord("Current State = PLAYING\nGame Type = TDM"), "PLAYING");
  EXPECT_EQ(gameStateWord("Server info\nCurrent State=MENU"), "MENU");
  EXPECT_EQ(gameStateWord("current state = PLAYING"), "");  // case matters
  EXPECT_EQ(gameStateWord(""), "");
}

// Every control character, NUL and DEL included, becomes a space without being merged, so
// "\x1f\x7f" gives two spaces. The result is then trimmed and cut to 59 characters, counting each
// UTF-8 sequence or invalid byte as one. For example, 57 'a' plus a 3-byte and a 4-byte sequence
// is exactly 59, so the second 4-byte sequence is dropped.
TEST(CleanChatTest, Cases) {
  const std::string e_acute = "\xC3\xA9";        // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // €, 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"tab and line feed become spaces", "a\tb\nc", "a b c"},
      {"every control character", std::string("x\x01y\x1f\x7fz\0w", 8), "x y  z w"},
      {"trimmed after replacing", "\r\n  hello \t", "hello"},
      {"80 ASCII characters", std::string(80, 'a'), std::string(59, 'a')},
      {"exactly 59", std::string(59, 'b'), std::string(59, 'b')},
      {"60 two-byte characters keep 59 of them",
       [&] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += e_acute;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 59; ++i) s += e_acute;
         return s;
       }()},
      {"cut never splits a sequence", std::string(57, 'a') + euro + smile + smile,
       std::string(57, 'a') + euro + smile},
      {"invalid byte counts as one", std::string(58, 'a') + "\xFF" + "bc",
       std::string(58, 'a') + "\xFF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanChat(c.in), c.want) << c.name;
}

// Each record serialises its fields in declaration order, not alphabetically, with lowercase keys
// such as "cls".
TEST(JsonTest, RecordsKeepDeclaredOrder) {
  EXPECT_EQ(Json(Mission{3, "A_B.bms", "A B", true}).dump(),
            R"({"index":3,"file":"A_B.bms","name":"A B","current":true})");
  EXPECT_EQ(Json(Player{12, "Wolf", 1, 3, 20, 5, 80}).dump(),
            R"({"index":12,"name":"Wolf","team":1,"cls":3,"kills":20,"deaths":5,"ping":80})");
  EXPECT_EQ(Json(Weapon{5, "Knife", "NEVER"}).dump(),
            R"({"index":5,"name":"Knife","state":"NEVER"})");
}

}  // namespace
}  // namespace dmk
