#include "server/setup_endpoints.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "config/json_util.h"
#include "files/admin_cfg.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform_linux/game_process.h"
#include "server/activity_log.h"
#include "server/restart_queue.h"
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
using ::testing::HasSubstr;
using ::testing::Not;

// Status and parsed body of one call; body stays a default Json when the answer was not JSON.
struct Reply {
  int status = 0;
  Json body;
};

// Every endpoint is expected to answer JSON, even on refusal: a body that does not parse fails the
// test but the status is still returned, so the caller's status check reports too.
Reply Call(void (*endpoint)(const Request&, Response*), const std::string& method,
           const std::string& body) {
  Request r;
  r.method = method;
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("X-DMK", "1");
  r.body = body;
  Response w;
  endpoint(r, &w);
  Reply reply;
  reply.status = w.status;
  absl::StatusOr<Json> parsed = ParseJson(w.body);
  EXPECT_TRUE(parsed.ok()) << w.body;
  if (parsed.ok()) reply.body = *parsed;
  return reply;
}

// Scan sends an empty GET; Check and Save send the serialized Json as a POST body.
Reply Scan() { return Call(setupScanEndpoint, "GET", ""); }
Reply Check(const Json& body) { return Call(setupCheckEndpoint, "POST", body.dump()); }
Reply Save(const Json& body) { return Call(setupSaveEndpoint, "POST", body.dump()); }

// Falls back to "<no error>" when the member is missing or not a string, so a mismatch prints
// readably instead of throwing.
std::string ErrorOf(const Reply& r) {
  return r.body.contains("error") && r.body["error"].is_string()
             ? r.body["error"].get<std::string>()
             : "<no error>";
}

// The port 40001 here is what a save without enable copies into the RATPort setting.
constexpr char kGameCfg[] = "// server\r\nremote_admin_port = 40001\r\nmax_players = 32\r\n";
// The one account, admin. Tests compare admin.cfg byte for byte with this text to prove a save
// left it untouched.
constexpr char kAdminCfg[] = "// accounts\r\nadmin\tfirst1pw\tFF\r\n";

// A data folder, a home folder and a game folder with JointOps.exe (a copy of
// sleep, so the test can run "the game"), game.cfg, admin.cfg and a few maps.
// joPIDs only sees processes started from this game folder.
class SetupEndpointsTest : public ::testing::Test {
 protected:
  // Settings and log are reset first because both are global and outlive each test.
  void SetUp() override {
    ResetConfigForTesting();
    ClearLogForTesting();
    game_process_ = std::make_unique<StandInGame>(game_.path());
    WriteTestFile(game_.Sub("game.cfg"), kGameCfg);
    WriteTestFile(game_.Sub("admin.cfg"), kAdminCfg);
    WriteTestFile(game_.Sub("VrK_CQB_TR.bms"), "map");
    WriteTestFile(game_.Sub("Night Raid.bms"), "map");
  }
  void TearDown() override {
    game_process_.reset();
    ResetConfigForTesting();
    ClearLogForTesting();
  }

  void StartGame() { game_process_->Start(); }

  // A save body that passes every check without turning Remote Admin on.
  Json GoodSave() const {
    // rat_user is given as "Admin", but the tests below read it back as "admin": saved user names
    // come back in lower case.
    return Json{{"dir", game_.path()}, {"rat_host", "127.0.0.1"}, {"rat_user", "Admin"},
                {"lan_access", false}, {"web_port", 8787},        {"autostart", false}};
  }

  std::string ConfigFile() const { return ReadTestFile(data_.Sub("config.json")); }

  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const LogEntry& e : LogSnapshot()) texts.push_back(e.Text);
    return texts;
  }

  TempDir data_;
  TempDir home_;
  TempDir game_;
  // Declared after the TempDirs, so each folder exists before its path is put into the
  // environment. A nullptr value takes DMK_FAKE_CANDIDATES out of the environment for the test.
  ScopedEnv data_env_{"DMK_DATA", data_.path()};
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv no_fake_{"DMK_FAKE_CANDIDATES", nullptr};
  std::unique_ptr<StandInGame> game_process_;
};

TEST_F(SetupEndpointsTest, ScanAnswersSettingsAndCandidates) {
  // The home folder is still empty here, so the scan finds no candidates.
  Reply empty = Scan();
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["candidates"], Json::array());

  // Two JointOps.exe files under HOME, at different depths. Both are expected back as candidate
  // folders, in this order.
  WriteTestFile(home_.Sub("jo/JointOps.exe"), "x");
  WriteTestFile(home_.Sub("games/other/JointOps.exe"), "x");
  ASSERT_TRUE(updateConf([](Config& c) {
                c.JODir = "/srv/jo";
                c.RATHost = "192.168.1.5";
                c.RATUser = "boss";
                c.LANAccess = true;
                c.WebPort = 9000;
              }).ok());
  Reply r = Scan();
  ASSERT_EQ(r.status, 200);
  Json want = Json::object();
  want["os"] = "linux";
  want["candidates"] = {home_.Sub("jo"), home_.Sub("games/other")};
  want["jo_dir"] = "/srv/jo";
  want["rat_host"] = "192.168.1.5";
  want["rat_user"] = "boss";
  want["lan_access"] = true;
  want["web_port"] = 9000;
  want["setup_done"] = false;
  // Taken from lanIP() at test time, since the address depends on the machine.
  want["lan_ip"] = lanIP();
  want["autostart"] = false;
  // Comparing the dumps, not the Json values, also checks the member order of the answer.
  EXPECT_EQ(r.body.dump(), want.dump());  // members in this order
}

TEST_F(SetupEndpointsTest, CheckCleansTheFolderAndReportsIt) {
  // Spaces, a pair of quotes and a tab around the path, as if pasted from a file manager. The
  // check answers with the bare path.
  const std::string pasted = absl::StrCat("  \"", game_.path(), "\"\t");
  Reply r = Check(Json{{"dir", pasted}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["dir"], game_.path());
  // The save cleans the folder the same way, so what the check accepted is
  // saved, without the quotes.
  Json save = GoodSave();
  save["dir"] = pasted;
  Reply saved = Save(save);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(getConf().JODir, game_.path());
  // The check's info is exactly what adminInfo reports for the folder, port 40001 and user admin
  // among it.
  EXPECT_EQ(r.body["info"].dump(), AdminInfoJson(adminInfo(game_.path())).dump());
  EXPECT_EQ(r.body["info"]["port"], 40001);
  EXPECT_EQ(r.body["info"]["users"], Json::array({"admin"}));
  EXPECT_EQ(r.body["info"]["has_exe"], true);
  EXPECT_EQ(r.body["running"], false);

  StartGame();
  EXPECT_EQ(Check(Json{{"dir", game_.path()}}).body["running"], true);
}

TEST_F(SetupEndpointsTest, CheckRefusals) {
  TempDir no_game;
  // This folder has game.cfg but no JointOps.exe, so the check refuses it.
  WriteTestFile(no_game.Sub("game.cfg"), kGameCfg);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Enter the folder where JointOps.exe is."},
      {"{", "Enter the folder where JointOps.exe is."},
      {"{}", "Enter the folder where JointOps.exe is."},
      {R"({"dir": 5})", "Enter the folder where JointOps.exe is."},
      {R"({"dir": " \t "})", "Enter the folder where JointOps.exe is."},
      // Only quotes: nothing is left of the folder.
      {R"({"dir": " \"\" "})", "Enter the folder where JointOps.exe is."},
      {Json{{"dir", no_game.path()}}.dump(), "JointOps.exe was not found in that folder."},
      {Json{{"dir", game_.Sub("missing")}}.dump(), "JointOps.exe was not found in that folder."},
  };
  // Every refusal answers 400. The first six cases give the same empty-folder message, whether the
  // body is missing, broken, of the wrong type or leaves nothing after trimming.
  for (const Case& c : cases) {
    Reply r = Call(setupCheckEndpoint, "POST", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
}

TEST_F(SetupEndpointsTest, SaveWithoutEnableStoresTheSettings) {
  // A setting the save does not touch. It must survive the save unchanged.
  ASSERT_TRUE(updateConf([](Config& c) { c.Rotation = {"VrK_CQB_TR.bms"}; }).ok());
  // The restart counter is global, so only the difference from this baseline is checked.
  const int restarts = RestartsScheduledForTesting();
  Reply r = Save(GoodSave());
  ASSERT_EQ(r.status, 200) << r.body;
  // restart is false because lan_access false and port 8787 leave the web server as it was.
  EXPECT_EQ(r.body.dump(), R"({"ok":true,"restart":false,"web_port":8787})");

  Config c = getConf();
  EXPECT_EQ(c.JODir, game_.path());
  EXPECT_EQ(c.RATHost, "127.0.0.1");
  EXPECT_EQ(c.RATPort, 40001);  // from game.cfg
  EXPECT_EQ(c.RATUser, "admin");
  EXPECT_TRUE(c.SetupDone);
  EXPECT_EQ(c.Rotation, std::vector<std::string>{"VrK_CQB_TR.bms"});  // the rest stays

  absl::StatusOr<Json> file = ParseJson(ConfigFile());
  ASSERT_TRUE(file.ok()) << ConfigFile();
  EXPECT_EQ((*file)["jo_dir"], game_.path());
  EXPECT_EQ((*file)["rat_port"], 40001);
  EXPECT_EQ((*file)["rat_user"], "admin");
  EXPECT_EQ((*file)["setup_done"], true);

  // The game's files are left alone.
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")), kAdminCfg);
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), kGameCfg);
  // Five entries: game.cfg, admin.cfg, the two .bms files and JointOps.exe. So the save left no
  // backup or temporary file in the game folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(game_.path()), {}), 5);
  EXPECT_EQ(RestartsScheduledForTesting(), restarts);
}

TEST_F(SetupEndpointsTest, SaveWithEnableTurnsRemoteAdminOn) {
  Json body = GoodSave();
  // With enable given, an empty rat_user is not refused: the user comes from enable and is stored
  // lower-cased as "boss".
  body["rat_user"] = "";
  body["enable"] = {{"port", 40500}, {"user", "Boss"}, {"pass", "S3cretpw!"}};
  Reply r = Save(body);
  ASSERT_EQ(r.status, 200) << r.body;

  // The port in game.cfg is replaced, and the new account is appended to admin.cfg after the
  // existing one with rights FF.
  EXPECT_THAT(ReadTestFile(game_.Sub("game.cfg")), HasSubstr("remote_admin_port = 40500\r\n"));
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")),
            "// accounts\r\nadmin\tfirst1pw\tFF\r\nBoss\tS3cretpw!\tFF\r\n");
  Config c = getConf();
  EXPECT_EQ(c.RATPort, 40500);
  EXPECT_EQ(c.RATUser, "boss");
  EXPECT_TRUE(c.SetupDone);
  EXPECT_THAT(LogTexts(), ::testing::Contains("Remote Admin enabled on port 40500 for user boss"));

  // The password goes to admin.cfg only.
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("S3cretpw!")));
  for (const std::string& line : LogTexts()) EXPECT_THAT(line, Not(HasSubstr("S3cretpw!")));
}

// Each check answers before the next is looked at: the body starts out wrong
// in every way and is mended one step at a time.
TEST_F(SetupEndpointsTest, SaveChecksInOrder) {
  // no_cfg has the game executable but no game.cfg. off has a game.cfg without a remote_admin_port
  // line.
  TempDir no_cfg;
  std::filesystem::copy_file("/bin/sleep", no_cfg.Sub("JointOps.exe"));
  TempDir off;  // Remote Admin not set up in game.cfg
  std::filesystem::copy_file("/bin/sleep", off.Sub("JointOps.exe"));
  WriteTestFile(off.Sub("game.cfg"), "max_players = 32\r\n");

  // Wrong in every checked way: a folder without game.cfg, a host name instead of an IP, an empty
  // user, and web port 80.
  Json body = {
      {"dir", no_cfg.path()}, {"rat_host", "pc.local"}, {"rat_user", ""}, {"web_port", 80}};
  struct Step {
    std::function<void(Json&)> mend;
    std::string error;
  } steps[] = {
      {[](Json&) {}, "JointOps.exe or game.cfg was not found in that folder."},
      {[&](Json& b) { b["dir"] = off.path(); },
       "Remote Admin address must be an IP address, for example " + lanIP()},
      {[](Json& b) { b["rat_host"] = "::1"; },
       "Web page port: choose a number between 1024 and 65535 (default 8787)."},
      {[](Json& b) { b["web_port"] = 1024; },
       "Remote Admin is still off. Turn it on in this step."},
      {[&](Json& b) { b["dir"] = game_.path(); }, "Choose the Remote Admin user."},
  };
  // Each step mends the fault the previous answer named, then expects the next check's message. So
  // the steps also pin the order: folder, address, web port, Remote Admin on, user.
  for (const Step& step : steps) {
    step.mend(body);
    Reply r = Save(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ErrorOf(r), step.error) << body;
  }
  // Nothing was written on the way.
  EXPECT_FALSE(FileExists(data_.Sub("config.json")));
  EXPECT_FALSE(getConf().SetupDone);
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), kGameCfg);

  // The last fault is mended, so this save goes through.
  body["rat_user"] = "admin";
  const int before = RestartsScheduledForTesting();
  Reply r = Save(body);
  EXPECT_EQ(r.status, 200) << r.body;
  // The port changed from 8787 to 1024, so the save schedules a restart.
  EXPECT_EQ(r.body["restart"], true);  // the port changed from 8787 to 1024
  ASSERT_EQ(RestartsScheduledForTesting(), before + 1);
  // Takes the scheduled restart off the queue so it does not carry into another test.
  WaitForRestart();
}

TEST_F(SetupEndpointsTest, SaveRefusals) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {"not json", nullptr, "Invalid request"},
      {"wrong type", [](Json& b) { b["web_port"] = "8787"; }, "Invalid request"},
      {"enable not an object", [](Json& b) { b["enable"] = 1; }, "Invalid request"},
      {"empty dir", [](Json& b) { b["dir"] = ""; },
       "JointOps.exe or game.cfg was not found in that folder."},
      {"dir of only quotes", [](Json& b) { b["dir"] = " \"\" "; },
       "JointOps.exe or game.cfg was not found in that folder."},
      {"host name", [](Json& b) { b["rat_host"] = "localhost"; },
       "Remote Admin address must be an IP address, for example " + lanIP()},
      {"address with a line", [](Json& b) { b["rat_host"] = "10.0.0.5\nip_restrict = *"; },
       "Remote Admin address must be an IP address, for example " + lanIP()},
      {"port 1023", [](Json& b) { b["web_port"] = 1023; },
       "Web page port: choose a number between 1024 and 65535 (default 8787)."},
      {"port 65536", [](Json& b) { b["web_port"] = 65536; },
       "Web page port: choose a number between 1024 and 65535 (default 8787)."},
      {"enable port",
       [](Json& b) {
         // Port 99 is refused before the user or password is looked at.
         b["enable"] = {{"port", 99}, {"user", "boss"}, {"pass", "S3cretpw"}};
       },
       "choose a port between 1024 and 65535 (for example 40000)"},
      {"enable user",
       [](Json& b) {
         b["enable"] = {{"port", 40000}, {"user", "b"}, {"pass", "S3cretpw"}};
       },
       "user name: 2 to 20 letters, numbers or _"},
      {"enable without members", [](Json& b) { b["enable"] = Json::object(); },
       "choose a port between 1024 and 65535 (for example 40000)"},
  };
  for (const Case& c : cases) {
    Json body = GoodSave();
    if (c.change) c.change(body);
    // The "not json" case has no change and sends a truncated body instead of GoodSave.
    Reply r = Call(setupSaveEndpoint, "POST", c.change ? body.dump() : "{\"dir\":");
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), c.error) << c.what;
  }
  // enableRAT's password rule, whatever its exact wording.
  Json body = GoodSave();
  // A five-character password fails the password check. Only the start of the message is pinned.
  body["enable"] = {{"port", 40000}, {"user", "boss"}, {"pass", "short"}};
  Reply r = Save(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(absl::StartsWith(ErrorOf(r), "password: 6 to 40 characters")) << ErrorOf(r);

  // After every refusal above, nothing was saved and neither game file changed.
  EXPECT_FALSE(FileExists(data_.Sub("config.json")));
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")), kAdminCfg);
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), kGameCfg);
}

TEST_F(SetupEndpointsTest, EnableIsRefusedWhileTheGameRuns) {
  StartGame();
  Json body = GoodSave();
  // Even a bad enable port: the running game is looked at first.
  body["enable"] = {{"port", 99}, {"user", "boss"}, {"pass", "S3cretpw"}};
  Reply r = Save(body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r),
            "Close Joint Operations first. The game overwrites game.cfg when it exits.");
  EXPECT_EQ(ReadTestFile(game_.Sub("game.cfg")), kGameCfg);
  EXPECT_EQ(ReadTestFile(game_.Sub("admin.cfg")), kAdminCfg);
  EXPECT_FALSE(FileExists(data_.Sub("config.json")));

  // Without enable the save goes through while the game runs.
  Reply plain = Save(GoodSave());
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(getConf().SetupDone);
}

// The cases run in order on the same settings, so each one is compared with what the case before
// it saved. The third repeats the second and schedules no restart.
TEST_F(SetupEndpointsTest, RestartOnlyWhenPortOrNetworkAccessChanges) {
  struct Case {
    bool lan;
    int port;
    bool restart;
  } cases[] = {
      {false, 8787, false},  // the defaults: nothing changes
      {true, 8787, true},    // only the network access
      {true, 8787, false},   // saved again unchanged
      {true, 9000, true},    // only the port
      {false, 65535, true},  // both
  };
  for (const Case& c : cases) {
    const int before = RestartsScheduledForTesting();
    Json body = GoodSave();
    body["lan_access"] = c.lan;
    body["web_port"] = c.port;
    Reply r = Save(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["restart"], c.restart) << body;
    EXPECT_EQ(r.body["web_port"], c.port);
    EXPECT_EQ(getConf().LANAccess, c.lan);
    EXPECT_EQ(getConf().WebPort, c.port);
    // Counts restarts for this case alone. Together with the loop below, the queue is left empty
    // for the next case.
    const int scheduled = RestartsScheduledForTesting() - before;
    EXPECT_EQ(scheduled, c.restart ? 1 : 0) << body;
    // The signal reaches the serve loop's queue (taken here so that the next
    // case starts with an empty queue).
    for (int i = 0; i < scheduled; ++i) WaitForRestart();
  }
}

}  // namespace
}  // namespace dmk
