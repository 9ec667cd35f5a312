/*
 * Tests the map endpoints by calling their handler functions directly with a built Request and
 * parsing the JSON Response. It covers the map list with its rotation, shuffle and running flags,
 * saving and checking the rotation, quoteText, and renaming map files whose names need repair. The
 * fixture creates temporary data, home and game folders, points DMK_DATA and HOME at the first two
 * and the config's JODir at the game folder, and writes four map files. A StandInGame started from
 * the game folder plays the running game.
 */
#include "server/maps_endpoints.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "config/json_util.h"
#include "files/map_files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "server/activity_log.h"
#include "testing/stand_in_game.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::FileExists;
using ::dmk::testing::ProcText;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::StandInGame;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// status stays 0 and body stays empty JSON when the reply body does not parse.
struct Reply {
  int status = 0;
  Json body;
};

using Endpoint = void (*)(const Request&, Response*, const session&);

// Every request comes from a loopback address with the X-DMK header and a fresh session, so each
// test reaches the endpoint's own checks. A body that is not JSON fails the test and leaves
// reply.body empty.
Reply Call(Endpoint endpoint, const std::string& method, const std::string& body) {
  Request r;
  r.method = method;
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("X-DMK", "1");
  r.body = body;
  Response w;
  endpoint(r, &w, session{"pw", absl::Now()});
  Reply reply;
  reply.status = w.status;
  absl::StatusOr<Json> parsed = ParseJson(w.body);
  EXPECT_TRUE(parsed.ok()) << w.body;
  if (parsed.ok()) reply.body = *parsed;
  return reply;
}

Reply SaveRotation(const std::vector<std::string>& lines) {
  return Call(rotationEndpoint, "POST", Json{{"rotation", lines}}.dump());
}

// Gives "<no error>" when the error field is missing or not a string, so a comparison fails with a
// readable value.
std::string ErrorOf(const Reply& r) {
  return r.body.contains("error") && r.body["error"].is_string()
             ? r.body["error"].get<std::string>()
             : "<no error>";
}

// Only the text of each entry is kept, without its kind.
std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const LogEntry& e : LogSnapshot()) texts.push_back(e.Text);
  return texts;
}

// A game folder with JointOps.exe (a copy of sleep, to run "the game") and
// maps of which one needs a new name and one cannot get it (taken already).
class MapsEndpointsTest : public ::testing::Test {
 protected:
  // Config and log are reset so no test sees another's state. Each map file holds its own name as
  // content.
  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    game_process_ = std::make_unique<StandInGame>(game_.path());
    // "My Map!.bms" needs the name "My_Map.bms", which already exists, so it cannot be repaired.
    for (const char* name : {"VrK_CQB_TR.bms", "Night Raid.bms", "My Map!.bms", "My_Map.bms"}) {
      WriteTestFile(game_.Sub(name), name);
    }
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.path(); }).ok());
  }
  void TearDown() override {
    game_process_.reset();
    ResetConfigForTesting();
    ClearLogForTesting();
  }

  void StartGame() { game_process_->Start(); }

  TempDir data_;
  TempDir home_;
  TempDir game_;
  // Declared after the folders so each variable points at a folder already created, and is
  // restored before the folders are removed.
  ScopedEnv data_env_{"DMK_DATA", data_.path()};
  ScopedEnv home_env_{"HOME", home_.path()};
  std::unique_ptr<StandInGame> game_process_;
};

TEST_F(MapsEndpointsTest, MapListWithRotation) {
  Reply r = Call(mapsEndpoint, "GET", "");
  ASSERT_EQ(r.status, 200) << r.body;
  Json want = Json::array();
  absl::StatusOr<std::vector<MapFile>> maps = scanMaps();
  ASSERT_TRUE(maps.ok()) << maps.status();
  for (const MapFile& m : *maps) want.push_back(MapFileJson(m));
  EXPECT_EQ(r.body["maps"], want);
  // The first entry is the map that needs fixing and clashes with an existing name.
  ASSERT_EQ(r.body["maps"].size(), 4u);
  EXPECT_EQ(r.body["maps"][0].dump(),
            R"({"base":"My Map!","file":"My Map!.bms","fixed":"My_Map.bms","need_fix":true,)"
            R"("clash":true})");
  EXPECT_EQ(r.body["rotation"], Json::array());  // [] rather than null
  EXPECT_EQ(r.body["shuffle"], true);
  EXPECT_EQ(r.body["running"], false);

  // A commented-out entry is accepted and stored with its "#".
  ASSERT_EQ(SaveRotation({"VrK_CQB_TR.bms", "#My_Map.bms"}).status, 200);
  ASSERT_TRUE(updateConf([](Config& c) { c.ShuffleFill = false; }).ok());
  StartGame();
  r = Call(mapsEndpoint, "GET", "");
  EXPECT_EQ(r.body["rotation"], Json::array({"VrK_CQB_TR.bms", "#My_Map.bms"}));
  EXPECT_EQ(r.body["shuffle"], false);
  EXPECT_EQ(r.body["running"], true);
}

TEST_F(MapsEndpointsTest, MapListOfAMissingFolder) {
  ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.Sub("gone"); }).ok());
  Reply r = Call(mapsEndpoint, "GET", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(absl::StartsWith(ErrorOf(r), "Cannot read the JO folder: ")) << ErrorOf(r);
  EXPECT_GT(ErrorOf(r).size(), std::string("Cannot read the JO folder: ").size());
}

TEST_F(MapsEndpointsTest, RotationIsTrimmedAndSaved) {
  // The names are trimmed and blank entries dropped, so five entries save as three, and the log
  // counts three.
  Reply r = SaveRotation({"  VrK_CQB_TR.bms", "#CP01.BMS\t", "", "   ", "a-b_(2).c.bms"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.dump(), R"({"ok":true})");
  EXPECT_THAT(getConf().Rotation, ElementsAre("VrK_CQB_TR.bms", "#CP01.BMS", "a-b_(2).c.bms"));
  EXPECT_THAT(LogTexts(), Contains("Rotation list saved (3 maps)"));
  // The saved list also reaches config.json under DMK_DATA.
  absl::StatusOr<Json> file = ParseJson(ReadTestFile(data_.Sub("config.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["rotation"], Json::array({"VrK_CQB_TR.bms", "#CP01.BMS", "a-b_(2).c.bms"}));

  // An empty list clears it.
  ASSERT_EQ(SaveRotation({}).status, 200);
  EXPECT_THAT(getConf().Rotation, IsEmpty());
  EXPECT_THAT(LogTexts(), Contains("Rotation list saved (0 maps)"));
}

TEST_F(MapsEndpointsTest, RotationRefusals) {
  const std::string tail =
      " is not a valid map file name. Use names like VrK_CQB_TR.bms, without spaces.";
  // 400 maps is the limit; a 401st entry is refused even though it is commented out.
  std::vector<std::string> full(400, "VrK_CQB_TR.bms");
  std::vector<std::string> too_many = full;
  too_many.push_back("#CP01.bms");  // commented out, still counted
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Invalid request"},
      {R"({"rotation": "a.bms"})", "Invalid request"},
      {R"({"rotation": ["a.bms", 1]})", "Invalid request"},
      {Json{{"rotation", {"ok.bms", " My Map.bms ", "x y.bms"}}}.dump(), "\"My Map.bms\"" + tail},
      {Json{{"rotation", {"x.Bms"}}}.dump(), "\"x.Bms\"" + tail},
      {Json{{"rotation", {"map"}}}.dump(), "\"map\"" + tail},
      {Json{{"rotation", {".bms"}}}.dump(), "\".bms\"" + tail},
      {Json{{"rotation", {"##a.bms"}}}.dump(), "\"##a.bms\"" + tail},
      {Json{{"rotation", {"a\"b\\c.bms"}}}.dump(), R"("a\"b\\c.bms")" + tail},
      {Json{{"rotation", {"tab\there.bms"}}}.dump(), R"("tab\there.bms")" + tail},
      {Json{{"rotation", {"caf\xc3\xa9.bms"}}}.dump(), "\"caf\xc3\xa9.bms\"" + tail},
      {Json{{"rotation", too_many}}.dump(), "The rotation can hold up to 400 maps."},
  };
  for (const Case& c : cases) {
    Reply r = Call(rotationEndpoint, "POST", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(ErrorOf(r), c.error) << c.body.substr(0, 80);
  }
  // No refused request saved anything: the config file is either absent or holds no map name.
  EXPECT_THAT(getConf().Rotation, IsEmpty());
  EXPECT_FALSE(FileExists(data_.Sub("config.json")) &&
               absl::StrContains(ReadTestFile(data_.Sub("config.json")), "bms"));

  // Exactly 400 entries are accepted.
  EXPECT_EQ(SaveRotation(full).status, 200);
  EXPECT_EQ(getConf().Rotation.size(), 400u);
}

TEST(QuoteTextTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain.bms", R"("plain.bms")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff"
       "a",
       R"("\xffa")"},                                        // not UTF-8
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},  // é and € as they are
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                       // zero width space
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

TEST_F(MapsEndpointsTest, FixNamesRenamesWhileTheGameIsStopped) {
  ASSERT_TRUE(updateConf([](Config& c) {
                c.Rotation = {"Night Raid.bms", "VrK_CQB_TR.bms"};
              }).ok());
  // A name made only of characters that get replaced leaves nothing after the repair, giving the
  // second kind of skip.
  WriteTestFile(game_.Sub("!!!.bms"), "map");
  Reply r = Call(fixNamesEndpoint, "POST", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // Each cause of a skip gives its own reason.
  const std::string message =
      "Renamed 1 map(s). A list is saved in renamed-maps.txt in your JO folder. Skipped 1 because "
      "a file with the new name already exists: My Map!. Skipped 1 because nothing of the name is "
      "left after the repair: !!!";
  EXPECT_EQ(r.body.dump(), Json({{"ok", true}, {"message", message}}).dump());
  EXPECT_THAT(LogTexts(), Contains(message));
  EXPECT_TRUE(FileExists(game_.Sub("Night_Raid.bms")));
  EXPECT_FALSE(FileExists(game_.Sub("Night Raid.bms")));
  EXPECT_TRUE(FileExists(game_.Sub("My Map!.bms")));
  EXPECT_TRUE(FileExists(game_.Sub("renamed-maps.txt")));
  // The renamed map is also renamed in the rotation list.
  EXPECT_THAT(getConf().Rotation, ElementsAre("Night_Raid.bms", "VrK_CQB_TR.bms"));

  // Nothing left to rename: the message has no skipped part when none was skipped.
  std::filesystem::remove(game_.Sub("My Map!.bms"));
  std::filesystem::remove(game_.Sub("!!!.bms"));
  r = Call(fixNamesEndpoint, "POST", "");
  // With no skips the message ends after the renamed count and the file note.
  EXPECT_EQ(r.body["message"],
            "Renamed 0 map(s). A list is saved in renamed-maps.txt in your JO folder");
}

TEST_F(MapsEndpointsTest, FixNamesIsRefusedWhileTheGameRuns) {
  StartGame();
  Reply r = Call(fixNamesEndpoint, "POST", "");
  // Refused with 409 before any file is touched, and nothing is logged.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r), "Stop the server first, so no map files are in use.");
  EXPECT_TRUE(FileExists(game_.Sub("Night Raid.bms")));
  EXPECT_FALSE(FileExists(game_.Sub("Night_Raid.bms")));
  EXPECT_FALSE(FileExists(game_.Sub("renamed-maps.txt")));
  EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(MapsEndpointsTest, FixNamesReportsAnUnreadableFolder) {
  ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = game_.Sub("gone"); }).ok());
  Reply r = Call(fixNamesEndpoint, "POST", "");
  EXPECT_EQ(r.status, 500);
  // A JO folder that cannot be read gives 500 with some error and no log entry.
  EXPECT_NE(ErrorOf(r), "<no error>");
  EXPECT_THAT(LogTexts(), IsEmpty());
}

}  // namespace
}  // namespace dmk
