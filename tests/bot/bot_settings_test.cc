// The bot's settings request, the statistics reset, the bot summary, the
// statistics file and the helpers of the chat commands.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "bot/bot.h"
#include "bot/bot_chat.h"
#include "bot/bot_endpoints.h"
#include "bot/bot_fixture.h"
#include "bot/stats.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/front_door.h"
#include "testing/endpoint_call.h"

namespace dmk {
namespace {

using ::dmk::testing::BotTest;
using ::dmk::testing::CallEndpoint;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::Reply;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using BotSettingsTest = BotTest;

// Each body below is refused with 400 and a one-member error object, and the bot section of the
// settings compares equal before and after, so a refused request stores no part of itself.
TEST_F(BotSettingsTest, RefusalsLeaveTheSettingsAlone) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::vector<std::string> many_words;
  // Builds 201 quoted words, "w0" to "w200", one more than the 200 the last refusal names.
  for (int i = 0; i < 201; ++i) many_words.push_back(absl::StrCat("\"w", i, "\""));
  const Case cases[] = {
      {"", 400, "Invalid request"},
      {"[1]", 400, "Invalid request"},
      {R"({"welcome": "yes"})", 400, "Invalid request"},
      {R"({"vote_percent": "60"})", 400, "Invalid request"},
      {absl::StrCat(R"({"welcome_text": ")", std::string(81, 'a'), "\"}"), 400,
       "The welcome message is too long"},
      {absl::StrCat(R"({"welcome_text": ")", std::string(27, 'a'), "\\u00e9\\u00e9\\u00e9",
                    std::string(51, 'b'), "\"}"),
       400, "The welcome message is too long"},
      {R"({"rules": ["a", "b", "c", "d"]})", 400, "At most 3 rule lines"},
      {absl::StrCat(R"({"words": [)", absl::StrJoin(many_words, ","), "]}"), 400,
       "At most 200 filter words"},
  };
  const Config before = getConf();
  for (const Case& c : cases) {
    // Only the first 60 characters are traced, so the two long bodies stay readable in a failure
    // message.
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = CallEndpoint(botSettingsEndpoint, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, (Json{{"error", c.error}}));
  }
  EXPECT_EQ(getConf().Bot, before.Bot);
}

// Untidy or out-of-range values are accepted with 200 and stored corrected. Worked: the welcome
// text arrives as 83 characters ("  Hi\t{name}", 71 '!' and a blank). It is stored as the
// 80-character "Hi {name}" plus 71 '!', so trimming and the tab-to-blank change come before the
// length limit that refused 81 letters above. The key "Welcome" sets the flag although it is
// written with a capital.
TEST_F(BotSettingsTest, CorrectionsAreStoredSilently) {
  const std::string words = absl::StrCat(R"([" DaRN ", "a\u0001b", ")", std::string(31, 'x'),
                                         R"(", "", ")", std::string(30, 'y'), "\"]");
  Reply r = CallEndpoint(
      botSettingsEndpoint,
      absl::StrCat(R"({"Welcome": true, "welcome_text": "  Hi\t{name})", std::string(71, '!'),
                   R"( ", "rules": ["one", "  ", "two\u0007x",)", R"( "three"], "words": )", words,
                   R"(, "vote_percent": 5, "filter_kick": 12,)",
                   R"( "streak_steps": "20, 10, 10,abc,0,1000,+5"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  const BotConfig b = getConf().Bot;
  EXPECT_TRUE(b.Welcome);
  EXPECT_EQ(b.WelcomeText, "Hi {name}" + std::string(71, '!'));
  EXPECT_THAT(b.Rules, ElementsAre("one", "two x", "three"));
  EXPECT_THAT(b.Words, ElementsAre("darn", "ab", std::string(30, 'y')));
  // The vote share 5 is raised to 10 and the kick count 12 is lowered to 10.
  EXPECT_EQ(b.VotePercent, 10);
  EXPECT_EQ(b.FilterKick, 10);
  // From "20, 10, 10,abc,0,1000,+5" the values 20, 10, 10 and +5 (read as 5) are kept and abc, 0
  // and 1000 are dropped; the rest is stored sorted, with the duplicate kept.
  EXPECT_EQ(b.StreakSteps, "5,10,10,20");
  // Members the body lacks take their zero values.
  EXPECT_FALSE(b.Stats);
  EXPECT_FALSE(b.Commands);
  EXPECT_EQ(LogSnapshot().back().Text, "Bot settings saved");
  EXPECT_EQ(LogSnapshot().back().Kind, "ok");

  // The other ends of the ranges: 150 is lowered to 100, -1 is raised to 0, and steps with no
  // valid number are stored as empty text.
  ASSERT_EQ(CallEndpoint(botSettingsEndpoint, R"({"vote_percent": 150, "filter_kick": -1,)"
                                              R"( "streak_steps": "abc"})")
                .status,
            200);
  EXPECT_EQ(getConf().Bot.VotePercent, 100);
  EXPECT_EQ(getConf().Bot.FilterKick, 0);
  EXPECT_EQ(getConf().Bot.StreakSteps, "");
  // An empty object sets each member to its zero value, and the zero vote share is raised to 10 as
  // 5 was; BotConfigJson writes the empty rules as JSON null.
  ASSERT_EQ(CallEndpoint(botSettingsEndpoint, "{}").status, 200);
  EXPECT_EQ(getConf().Bot.VotePercent, 10);
  EXPECT_EQ(BotConfigJson(getConf().Bot)["rules"], nullptr);
}

// Both bot routes get every header of a page request except the session cookie, and both answer
// 401 with the same JSON line ending in a newline.
TEST_F(BotSettingsTest, BotRoutesNeedASession) {
  HttpHandler h = handler();
  for (const char* path : {"/api/bot", "/api/bot/resetstats"}) {
    Request r;
    r.method = "POST";
    r.path = r.target = path;
    r.remote_addr = "127.0.0.1:50000";
    r.headers.Add("Host", "localhost");
    r.headers.Add("X-DMK", "1");
    r.body = "{}";
    Response w;
    h(r, &w);
    EXPECT_EQ(w.status, 401) << path;
    EXPECT_EQ(w.body, "{\"error\":\"Not logged in\"}\n");
  }
}

// A fresh summary reports no poll yet, no error, empty tables, active true and the current
// settings, in this fixed member order.
TEST_F(BotSettingsTest, SummaryBeforeAndAfterPolls) {
  Json info = botInfo();
  EXPECT_EQ(info["last_poll"], 0);
  EXPECT_EQ(info["error"], "");
  EXPECT_EQ(info["top"], Json::array());
  EXPECT_EQ(info["streaks"], Json::object());
  EXPECT_EQ(info["players_tracked"], 0);
  EXPECT_EQ(info["active"], true);
  EXPECT_EQ(info["config"], BotConfigJson(getConf().Bot));
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("config", "active", "top", "streaks", "error", "last_poll",
                                "players_tracked"));

  Ctl("join Ann");
  Poll();
  info = botInfo();
  // A good poll stamps last_poll with the fixture clock's time, the same value rows get as
  // last_seen, sets the hosted value to 1 and records the joined player.
  EXPECT_EQ(info["last_poll"], 1700000000);
  EXPECT_EQ(hostedValue(), 1);
  EXPECT_EQ(gameState().Players.size(), 1u);

  // A server that does not answer: the error, the hosted value -1 and a
  // pause of 10 seconds.
  const int port = sim_->port();
  sim_->Stop();
  // Closing the shared connection after stopping the simulator makes the next poll connect anew
  // and fail, instead of using the connection that was open.
  sharedRat().close();
  Poll();
  info = botInfo();
  EXPECT_EQ(
      info["error"],
      absl::StrFormat("Remote Admin does not answer on 127.0.0.1:%d. Is the server hosted?", port));
  EXPECT_EQ(hostedValue(), -1);
  // Streaks are keyed by the lowercased name, so "Ann" shows as "ann" with a streak of 0.
  EXPECT_EQ(info["streaks"], (Json{{"ann", 0}}));  // a failed poll keeps the players

  // With every bot feature off, Stats included, the summary reports active false.
  SetBot([](BotConfig& b) {
    b = BotConfig();
    b.Stats = false;
  });
  EXPECT_EQ(botInfo()["active"], false);
}

// After a join and a score of 3 kills, the first change is already on disk. The reset writes an
// empty JSON array and empties the statistics, while the streak table keeps "ann" at 3.
TEST_F(BotSettingsTest, ResetEmptiesTheTableAndTheFile) {
  Ctl("join Ann");
  Poll();
  Ctl("score Ann|3|1");
  Poll();
  ASSERT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"Ann\""));
  Reply r = CallEndpoint(resetStatsEndpoint, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ReadTestFile(statsPath()), "[]");
  EXPECT_EQ(botInfo()["players_tracked"], 0);
  EXPECT_EQ(botInfo()["top"], Json::array());
  EXPECT_EQ(botInfo()["streaks"], (Json{{"ann", 3}}));  // players stay
  EXPECT_EQ(LogSnapshot().back().Text, "Player stats reset");
}

// DMK_DATA points below a plain file, so the data folder cannot be made and the reset answers 500
// with the save error; the state stays marked changed for a later save.
TEST_F(BotSettingsTest, ResetThatCannotSaveSaysSo) {
  WriteTestFile(dir_.Sub("blocker"), "a file, not a folder");
  testing::ScopedEnv data("DMK_DATA", dir_.Sub("blocker/data"));
  Reply r = CallEndpoint(resetStatsEndpoint, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body["error"].get<std::string>(), ::testing::StartsWith("Could not save: "));
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  EXPECT_TRUE(s.statsDirty);  // the next save writes the empty table
}

// The statistics file.

void Bump(const std::string& name, int64_t kills, int64_t deaths = 0, int64_t visits = 0) {
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  // stat returns the row for the name's key and makes one when none exists; keys are lowercased,
  // so "C" and "c" share a row.
  PlayerStat& row = stat(s, name);
  row.Kills += kills;
  row.Deaths += deaths;
  row.Visits += visits;
  // statRaised lets the kept top order (topKeys) take the raised row into account;
  // KeptTopOrderFollowsEveryChange compares the result with a full sort.
  statRaised(s, statKey(name));
  // Marks the table changed so that saveStatsIfChanged writes it; without the flag a save leaves
  // the file as it is.
  s.statsDirty = true;
}

std::vector<std::string> TopNames(size_t n) {
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  std::vector<std::string> names;
  for (const PlayerStat& row : topStats(s, n)) names.push_back(row.Name);
  return names;
}

TEST_F(BotSettingsTest, FileFormatIsExact) {
  Bump("b", 5, 1, 2);
  Bump("<A>", 9);
  ASSERT_TRUE(saveStatsIfChanged().ok());
  EXPECT_EQ(ReadTestFile(statsPath()),
            "[\n"
            " {\n  \"name\": \"\\u003cA\\u003e\",\n  \"kills\": 9,\n  \"deaths\": 0,\n"
            "  \"visits\": 0,\n  \"last_seen\": 1700000000\n },\n"
            " {\n  \"name\": \"b\",\n  \"kills\": 5,\n  \"deaths\": 1,\n"
            "  \"visits\": 2,\n  \"last_seen\": 1700000000\n }\n"
            "]");
  // The same text as the JSON writer's own with one blank of indentation.
  EXPECT_EQ(ReadTestFile(statsPath()),
            EncodeJson(Json::array({PlayerStatJson(PlayerStat{"<A>", 9, 0, 0, 1700000000}),
                                    PlayerStatJson(PlayerStat{"b", 5, 1, 2, 1700000000})}),
                       1));
  // Not changed since: nothing to save.
  WriteTestFile(statsPath(), "marker");
  // The first save cleared the changed flag, so this one writes nothing and the marker survives.
  ASSERT_TRUE(saveStatsIfChanged().ok());
  EXPECT_EQ(ReadTestFile(statsPath()), "marker");
}

// A file that is missing, an object, a cut-off array, one with a string for kills or one with a
// bare 7 among its rows loads as an empty table. A null element does not refuse the file, and an
// unknown member ("x") is ignored.
TEST_F(BotSettingsTest, LoadRules) {
  struct Case {
    std::string file;  // "<none>": no file
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"<none>", {}},
      {"{\"name\": \"x\"}", {}},
      {"[{\"name\": \"x\", \"kills\": 1}, ", {}},
      {"[{\"name\": \"x\", \"kills\": \"many\"}]", {}},
      {"[{\"name\": \"x\", \"kills\": 1}, 7]", {}},
      {"[null, {\"NAME\": \"Bob\", \"kills\": 1}, {\"name\": \"BOB\", \"kills\": 4, \"x\": 1}]",
       {"BOB"}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(statsPath());
    if (c.file != "<none>") WriteTestFile(statsPath(), c.file);
    // The row bumped before each load never appears among the expected names, so loading replaces
    // the table in memory even when the file is missing or refused.
    Bump("stale", 1);  // loading replaces what is in memory
    loadStats();
    EXPECT_EQ(TopNames(10), c.names);
  }
  EXPECT_EQ(TopNames(10), std::vector<std::string>{});
  // The later row won with its numbers.
  WriteTestFile(statsPath(),
                "[{\"name\": \"Bob\", \"kills\": 1}, {\"name\": \"BOB\", \"kills\": 4}]");
  loadStats();
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    ASSERT_THAT(s.stats, SizeIs(1));
    // "Bob" and "BOB" share the key "bob"; one row remains, carrying the later row's 4 kills.
    EXPECT_EQ(s.stats["bob"].Kills, 4);
  }
  // A damaged file is replaced at the next save.
  WriteTestFile(statsPath(), "not json");
  loadStats();
  Bump("Ann", 1);
  ASSERT_TRUE(saveStatsIfChanged().ok());
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"Ann\""));
}

// The top order is kills descending, then name in byte order, so "A" comes before "b" at 5 kills.
// Asking for 25 rows gives all four, and asking for 0 gives none.
TEST_F(BotSettingsTest, TopOrderAndRowNames) {
  Bump("b", 5);
  Bump("A", 5);
  Bump("c", 9);
  Bump("d", 1);
  EXPECT_THAT(TopNames(3), ElementsAre("c", "A", "b"));
  EXPECT_THAT(TopNames(25), ElementsAre("c", "A", "b", "d"));
  EXPECT_THAT(TopNames(0), IsEmpty());
  // "C" lands on the row made as "c", raising it to 10 kills; the row keeps the name "c".
  Bump("C", 1);  // the row keeps the name it was made with
  EXPECT_THAT(TopNames(1), ElementsAre("c"));
}

// The kept order of the best rows agrees with a full sort while kills rise,
// rows are made and the cap drops rows.
TEST_F(BotSettingsTest, KeptTopOrderFollowsEveryChange) {
  // The reference order is computed from scratch: kills descending, then name ascending, cut to
  // the first n rows.
  const auto full_sort = [](size_t n) {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    std::vector<PlayerStat> all;
    for (const auto& [k, row] : s.stats) all.push_back(row);
    std::sort(all.begin(), all.end(), [](const PlayerStat& a, const PlayerStat& b) {
      return a.Kills != b.Kills ? a.Kills > b.Kills : a.Name < b.Name;
    });
    std::vector<std::string> names;
    for (size_t i = 0; i < n && i < all.size(); ++i) names.push_back(all[i].Name);
    return names;
  };
  // A fixed seed and a multiply-add step give the same 3000 bumps on every run.
  uint64_t x = 12345;
  for (int step = 0; step < 3000; ++step) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Names fall among P0 to P89 and kills among 0 to 2, so rows are made and raised often, and a
    // bump of 0 makes a row without raising it.
    const std::string name = absl::StrCat("P", (x >> 33) % 90);
    Bump(name, static_cast<int64_t>((x >> 20) % 3));
    // Every 97th step compares both a long and a short top list with the reference.
    if (step % 97 == 0) {
      ASSERT_EQ(TopNames(25), full_sort(25)) << step;
      ASSERT_EQ(TopNames(3), full_sort(3)) << step;
    }
  }
  EXPECT_EQ(TopNames(25), full_sort(25));
  EXPECT_EQ(TopNames(40), full_sort(40));
  // A kept row dropped by the cap: the order is rebuilt without it.
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    const std::string best = s.topKeys.front();
    for (size_t i = s.stats.size(); i < kMaxStatRows; ++i) {
      s.stats[absl::StrCat("filler", i)] =
          PlayerStat{absl::StrCat("filler", i), 0, 0, 0, 1800000000};
    }
    s.stats[best].LastSeen = 1;
  }
  const std::vector<std::string> before = TopNames(2);
  Bump("newcomer", 0);
  EXPECT_EQ(TopNames(25), full_sort(25));
  // The best row is gone, so the first name differs from before, and the kept order still agrees
  // with a full sort.
  EXPECT_NE(TopNames(1), std::vector<std::string>{before[0]});
}

// Statistics are saved at once on the first change, and after that only when more than 30 seconds
// have passed. Worked, with each Poll adding 4 seconds as the comments count them: 22 s plus a
// poll is 26 s, the next poll is 30 s (not yet), and one more second plus a poll is 35 s, which
// saves.
TEST_F(BotSettingsTest, SavedAtMostEvery30Seconds) {
  Ctl("join Ann");
  Poll();
  EXPECT_FALSE(testing::FileExists(statsPath()));
  Ctl("score Ann|1|0");
  Poll();  // the first change is saved at once
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 1"));
  Ctl("score Ann|2|0");
  AdvanceBotClockForTesting(absl::Seconds(22));
  Poll();  // 26 s later: not yet
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 1"));
  Poll();  // 30 s later: not more than 30 s
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 1"));
  AdvanceBotClockForTesting(absl::Seconds(1));
  Poll();  // 35 s
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 2"));
  // On the way out the change of the last seconds is saved too.
  Ctl("score Ann|3|0");
  Poll();
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 2"));
  // A direct saveStatsIfChanged writes the pending change without waiting out the interval, as the
  // save on the way out does.
  EXPECT_TRUE(saveStatsIfChanged().ok());
  EXPECT_THAT(ReadTestFile(statsPath()), ::testing::HasSubstr("\"kills\": 3"));
}

// Rows p0 onward get last_seen 1000+i and p7 gets 1. Adding the newcomer keeps the size at
// kMaxStatRows by dropping p7 alone, so p0, the next oldest, survives.
TEST_F(BotSettingsTest, TableIsCappedByDroppingTheRowsSeenLongestAgo) {
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    for (size_t i = 0; i < kMaxStatRows; ++i) {
      s.stats[absl::StrCat("p", i)] =
          PlayerStat{absl::StrCat("p", i), 0, 0, 0, static_cast<int64_t>(1000 + i)};
    }
    s.stats["p7"].LastSeen = 1;  // seen longest ago
  }
  Bump("newcomer", 1);
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  EXPECT_EQ(s.stats.size(), kMaxStatRows);
  EXPECT_FALSE(s.stats.contains("p7"));
  EXPECT_TRUE(s.stats.contains("p0"));
  EXPECT_TRUE(s.stats.contains("newcomer"));
}

// Helpers of the chat commands.

TEST(BotChatHelpersTest, ParseSteps) {
  // parseSteps trims blanks around items, drops items that are not numbers as well as 0 and 1000,
  // and returns the rest sorted ascending with duplicates kept; an empty or all-invalid text gives
  // an empty list.
  EXPECT_THAT(parseSteps("5, 10 ,x,0,1000,10"), ElementsAre(5, 10, 10));
  EXPECT_THAT(parseSteps("20, 10, 10,abc"), ElementsAre(10, 10, 20));
  EXPECT_THAT(parseSteps("abc"), IsEmpty());
  EXPECT_THAT(parseSteps(""), IsEmpty());
}

std::vector<Mission> Maps(const std::vector<std::string>& names) {
  std::vector<Mission> out;
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(Mission{static_cast<int64_t>(i + 1), names[i] + ".bms", names[i], false});
  }
  return out;
}

// norm lowercases the text and removes blanks, underscores, hyphens and ".bms" wherever it occurs.
// It does this in one pass, so in ".b.bmsms" removing the inner ".bms" leaves ".b" and "ms", which
// join to ".bms".
TEST(BotChatHelpersTest, NormAndFindMission) {
  EXPECT_EQ(norm("VrK_CQB TR-x.BMS"), "vrkcqbtrx");
  EXPECT_EQ(norm(".b.bmsms"), ".bms");  // one pass, left to right
  const std::vector<Mission> maps = Maps({"VrK CQB TR", "Shadow Valley", "Desert Crossing"});
  struct Case {
    std::string query;
    int64_t index;  // 0: none
  };
  // Queries are normalised the same way. "btr" and "CQB" match inside a name. "d" picks Desert
  // Crossing, whose name starts with it, over the earlier Shadow Valley, which only contains it.
  // Queries that normalise to nothing match no mission.
  const Case cases[] = {{"cqb tr", 1}, {"CQB", 1}, {"btr", 1},      {"valley", 2},
                        {"vrk", 1},    {"", 0},    {" _- ", 0},     {"nowhere", 0},
                        {"d", 3},      {"sha", 2}, {"crossing", 3}, {"vrkcqbtr.bms", 1}};
  for (const Case& c : cases) {
    std::optional<Mission> m = findMission(maps, c.query);
    EXPECT_EQ(m.has_value() ? m->Index : 0, c.index) << c.query;
  }
  // An exact match later in the list wins over an earlier prefix match.
  const std::vector<Mission> with_cqb = Maps({"VrK CQB TR", "CQB"});
  // The exact match wins even over a prefix match earlier in the list.
  EXPECT_EQ(findMission(with_cqb, "cqb")->Index, 2);
}

// A chat line names its speaker only when the text before ": " is a player's exact name, letter
// case included, and a blank follows the colon; the spoken text is trimmed. "Bob Jr: !help" goes
// to "Bob Jr" although "Bob" is also a player, and neither an empty name nor the non-player
// "Server" matches.
TEST(BotChatHelpersTest, Speaker) {
  const std::vector<Player> players = {
      {1, "Bob", 1, 0, 0, 0, 0}, {2, "Bob Jr", 1, 0, 0, 0, 0}, {3, "", 1, 0, 0, 0, 0}};
  struct Case {
    std::string line, name, text;
  };
  const Case cases[] = {
      {"Bob:  hi there ", "Bob", "hi there"},
      {"Bob Jr: !help", "Bob Jr", "!help"},
      {"bob: hi", "", ""},
      {"Bob:hi", "", ""},
      {": hi", "", ""},
      {"Server: restart", "", ""},
  };
  for (const Case& c : cases) {
    Spoken s = speaker(c.line, players);
    EXPECT_EQ(s.name, c.name) << c.line;
    EXPECT_EQ(s.text, c.text) << c.line;
  }
}

}  // namespace
}  // namespace dmk
