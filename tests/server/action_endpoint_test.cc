/*
 * Tests the HTTP action endpoint by building POST requests to /api/action, passing them to
 * actionEndpoint with a session that carries the test game password, and comparing the reply
 * status and body. Malformed or refused requests get a 400 or 409 reply and must leave the job
 * queue untouched. Accepted requests are queued for the worker, so some tests hold the worker to
 * inspect the queue or the stored configuration, and others wait for it to go idle and check the
 * commands the simulator received.
 */
#include "server/action_endpoint.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/game_server_fixture.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses the game server fixture, so the simulator, job queue and config helpers are all available
// to each test.
class ActionEndpointTest : public testing::GameServerTest {
 protected:
  // Posts `body` and returns the status and the body of the reply.
  std::pair<int, std::string> Post(const std::string& body) {
    // Only the method, target, path and body are filled in; the path and target are both set to
    // the action route.
    Request r;
    r.method = "POST";
    r.target = r.path = "/api/action";
    r.body = body;
    Response w;
    // The session carries the fixture's game password, which is the password that jobs queued from
    // this request later receive.
    actionEndpoint(r, &w, session{testing::kGamePassword, absl::Now()});
    std::string out = w.body;
    // Drops one trailing newline so the expected replies can be written as bare JSON.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {w.status, out};
  }
};

// Without a running game, unparsable bodies and bad field types give "Invalid request", unknown
// names and rule failures give 400 with the validator's message, and otherwise valid actions give
// 409.
TEST_F(ActionEndpointTest, RefusalsWithTheGameOff) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, R"({"error":"Invalid request"})"},
      {"{bad json", 400, R"({"error":"Invalid request"})"},
      {R"({"action": 5})", 400, R"({"error":"Invalid request"})"},
      {R"({"action": "refresh", "args": [1]})", 400, R"({"error":"Invalid request"})"},
      {R"({"action": "dance"})", 400, R"({"error":"unknown action"})"},
      {R"({"action": "chatround"})", 400, R"({"error":"unknown action"})"},
      {R"({"action": "punt", "args": {"index": "x"}})", 400, R"({"error":"invalid number"})"},
      {R"({"action": "set", "args": {"key": "FriendlyFire", "value": "true"}})", 400,
       R"({"error":"value must be 0 or 1"})"},
      {R"({"action": "refresh"})", 409,
       R"({"error":"Joint Operations is not running. Start the server first."})"},
      {R"({"action": "cycle", "args": null})", 409,
       R"({"error":"Joint Operations is not running. Start the server first."})"},
      // Nesting is bounded while the body is read: a deep value is refused,
      // a value well inside the bound passes.
      {R"({"action": "refresh", "args": )" + std::string(90000, '[') + std::string(90000, ']') +
           "}",
       400, R"({"error":"Invalid request"})"},
      {R"({"action": "refresh", "args": {"a": )" + std::string(60, '[') + std::string(60, ']') +
           "}}",
       409, R"({"error":"Joint Operations is not running. Start the server first."})"},
  };
  // The bracket cases are 180000 characters long, so the trace keeps only the first 80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto [status, reply] = Post(c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply, c.reply);
  }
  // None of the refused requests may have queued a job or started one.
  EXPECT_THAT(jobInfo().Queued, IsEmpty());
  EXPECT_EQ(jobInfo().Current, "");
}

// Start and stop are accepted even when the game is off. The second request spells the key
// "Action" and is still queued as a stop.
TEST_F(ActionEndpointTest, StartAndStopAreQueuedWhetherTheGameRunsOrNot) {
  // Holding the worker lets the first job sit as current while the second stays visible in the
  // queue.
  HoldWorkerForTesting(true);
  EXPECT_EQ(Post(R"({"action": "start"})"), std::make_pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(Post(R"({"Action": "stop", "args": {}})"),
            std::make_pair(200, std::string(R"({"ok":true})")));
  // The worker picks up the first job on its own thread, so the test polls until it shows as
  // current.
  ASSERT_TRUE(Eventually([] { return jobInfo().Current == "Start server"; }));
  EXPECT_THAT(jobInfo().Queued, ElementsAre("Stop server"));
}

// Each post overwrites the stored choice: true stores true, while a string value or missing
// arguments both store false.
TEST_F(ActionEndpointTest, FillStoresTheShuffleChoice) {
  StartGame();
  HoldWorkerForTesting(true);  // only the queuing matters here
  struct Case {
    std::string body;
    bool stored;
  } cases[] = {
      {R"({"action": "fill", "args": {"shuffle": true}})", true},
      {R"({"action": "fill", "args": {"shuffle": "yes"}})", false},
      {R"({"action": "fill", "args": {"shuffle": true}})", true},
      {R"({"action": "fill"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Post(c.body).first, 200);
    EXPECT_EQ(getConf().ShuffleFill, c.stored);
  }
}

// The index "<bob>.9" is cut to bob, the quote, semicolon and slash vanish from the label (giving
// "Bobx"), and the unknown "extra" key is dropped, so only the punt command reaches the simulator.
TEST_F(ActionEndpointTest, QueuedJobGetsTheCleanedArgumentsAndTheSessionPassword) {
  StartGame();
  const int bob = sim_->AddPlayer("Bob", 1);
  const std::string body = absl::StrCat(R"({"action": "punt", "args": {"index": )", bob,
                                        R"(.9, "label": "Bob\";/x", "extra": "MISSION CYCLE"}})");
  EXPECT_EQ(Post(body).first, 200);
  // Waits until the worker has run the job, so the simulator's commands and the log are complete.
  WaitIdle();
  EXPECT_THAT(ActionCommands(), ElementsAre(absl::StrCat("PLAYER PUNT ", bob)));
  EXPECT_THAT(LogTexts(), ElementsAre("ok Kicked: Bobx (OK - Bob was kicked from the server)"));
}

}  // namespace
}  // namespace dmk
