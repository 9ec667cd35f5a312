/*
 * Exercises the console endpoint by building POST requests by hand and calling consoleEndpoint
 * with a session under the game password, then parsing its JSON reply. Refused input must come
 * back as 400 with nothing sent to the simulator and nothing logged. Accepted commands are checked
 * for the whitespace cleaning applied before sending, the GET GAMESTATE read that precedes each
 * one, and the returned answer. Further cases cover how SET values are hidden in the activity log,
 * and the errors when the game is off or the map is changing.
 */
#include "admin/console.h"

#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/game_server_fixture.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConsoleTest : public testing::GameServerTest {
 protected:
  // Going through PostText lets the refusal table also send raw bodies that are not valid JSON.
  std::pair<int, Json> Post(const Json& body) { return PostText(body.dump()); }

  std::pair<int, Json> PostText(const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = r.path = "/api/console";
    r.body = body;
    Response w;
    consoleEndpoint(r, &w, session{testing::kGamePassword, absl::Now()});
    absl::StatusOr<Json> reply = ParseJson(w.body);
    // A non-JSON reply fails the test, but an empty Json is still returned so the caller's
    // comparisons fail instead of dereferencing an error.
    EXPECT_TRUE(reply.ok()) << w.body;
    return {w.status, reply.ok() ? *reply : Json()};
  }

  static Json Error(const std::string& text) { return Json{{"error", text}}; }
};

TEST_F(ConsoleTest, RefusedInputNeverReachesTheServer) {
  StartGame();
  // Over-long commands get the same "Type a command" error as blank ones; the padded 201-character
  // case shows that trimming does not bring a command back under the limit.
  const Json kType = Error("Type a command, for example PLAYER LIST");
  const Json kManaged =
      Error("The connection is managed by Dunmark; QUIT and OPEN are not needed here");
  struct Case {
    std::string body;
    int status;
    Json reply;
  } cases[] = {
      {"", 400, Error("Invalid request")},
      {R"({"cmd": 42})", 400, Error("Invalid request")},
      {R"({"cmd": ""})", 400, kType},
      {R"({"cmd": " \t\r\n\u0000 "})", 400, kType},
      {Json{{"cmd", std::string(201, 'X')}}.dump(), 400, kType},
      {Json{{"cmd", "  " + std::string(201, 'X') + "  "}}.dump(), 400, kType},
      {R"({"cmd": "quit"})", 400, kManaged},
      {R"({"cmd": "Open 1"})", 400, kManaged},
      {R"({"cmd": "  close"})", 400, kManaged},
      {R"({"cmd": "\tQUIT now"})", 400, kManaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, reply] = PostText(c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply, c.reply);
  }
  // Checked once after the whole table, so any single case that reached the server or the log
  // fails the test.
  EXPECT_THAT(sim_->ReceivedTexts(), IsEmpty());
  EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(ConsoleTest, SendsTheCleanedCommandAndReturnsTheAnswer) {
  StartGame();
  // "SET ServerName " is 15 characters, so 15 + 185 = 200: the longest command that is accepted,
  // and it is sent unchanged.
  const std::string exactly200 = "SET ServerName " + std::string(200 - 15, 'n');
  struct Case {
    std::string cmd;
    std::string sent;
  } cases[] = {
      {"  PLAYER LIST  ", "PLAYER LIST"},
      {"MISSION\tLIST", "MISSION LIST"},
      {"GET\r\nGAMESETTINGS", "GET  GAMESETTINGS"},
      {"QUITTING", "QUITTING"},
      {exactly200, exactly200},
  };
  // In the expected results each tab becomes one space and CR LF becomes two, so only the ends are
  // trimmed. "QUITTING" passes because only the words QUIT, OPEN and CLOSE are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    sim_->ClearReceived();
    auto [status, reply] = Post(Json{{"cmd", c.cmd}});
    EXPECT_EQ(status, 200) << reply.dump();
    EXPECT_THAT(sim_->ReceivedTexts(), ElementsAre("GET GAMESTATE", c.sent));
    EXPECT_TRUE(reply.contains("answer"));
  }
  sim_->ClearReceived();
  auto [status, reply] = Post(Json{{"cmd", "MISSION LIST"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(reply["answer"], sim_->Execute("MISSION LIST"));
  // The successful command itself is logged, in contrast to the refused ones.
  EXPECT_EQ(LogTexts().back(), "info Console: MISSION LIST");
}

TEST_F(ConsoleTest, PasswordsTypedOnTheConsoleAreNotLogged) {
  StartGame();
  EXPECT_EQ(Post(Json{{"cmd", "SET GamePassword s3cret word"}}).first, 200);
  EXPECT_EQ(Post(Json{{"cmd", "SET ServerName Passers by"}}).first, 200);
  EXPECT_EQ(Post(Json{{"cmd", "SET GamePassword=hunter23"}}).first, 200);
  EXPECT_EQ(Post(Json{{"cmd", "set adminpass = hunter23"}}).first, 200);
  // For these SET commands the log keeps the command, the setting name and, for ServerName, the
  // first word of the value; the rest is replaced by "(hidden)". Lower-case "set" and "="
  // separators are treated the same way.
  EXPECT_THAT(LogTexts(), ElementsAre("info Console: SET GamePassword (hidden)",
                                      "info Console: SET ServerName Passers (hidden)",
                                      "info Console: SET GamePassword= (hidden)",
                                      "info Console: set adminpass = (hidden)"));
}

TEST_F(ConsoleTest, GameOffAndRemoteAdminErrors) {
  // No StartGame yet, so the endpoint reports 409 before any Remote Admin traffic.
  auto [status, reply] = Post(Json{{"cmd", "PLAYER LIST"}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply, Error("Joint Operations is not running. Start the server first."));

  StartGame();
  ASSERT_EQ(Post(Json{{"cmd", "PLAYER LIST"}}).first, 200);  // logged in before the change
  ClearLogForTesting();
  sim_->SetMapChanging(true);
  // Once the simulator reports a map change, the command fails with 502 and the simulator's
  // message, and the failed command leaves no log line.
  std::tie(status, reply) = Post(Json{{"cmd", "PLAYER LIST"}});
  EXPECT_EQ(status, 502);
  EXPECT_EQ(reply, Error("the server is changing map; try again in a moment"));
  EXPECT_THAT(LogTexts(), IsEmpty());
}

}  // namespace
}  // namespace dmk
