// End-to-end: POST /api/quit on the real program answers, then the program
// ends with status 0 and its port stops answering.
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "config/json_util.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/http_client.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;

// The program is driven purely over HTTP: a quit without a login is refused, a login yields a
// session cookie, and a quit with that cookie is accepted; its effect is then measured by polling
// the ping route until the port stops answering.
TEST(QuitTest, AnswersThenEndsTheProgram) {
  TempDir home;
  const int port = testing::FreePort();
  // This tab-separated, CRLF-ended account line supplies the password that the login below sends.
  WriteTestFile(home.Sub("jo/admin.cfg"), "admin\tSecret123\tFF\r\n");
  WriteTestFile(home.Sub("data/config.json"),
                Json{{"jo_dir", home.Sub("jo")}, {"web_port", port}, {"setup_done", true}}.dump());
  ChildProcess dmk(DMK_BINARY, {"--background"},
                   {{"DMK_DATA", home.Sub("data")},
                    {"HOME", home.path()},
                    {"DISPLAY", testing::kUnset},
                    {"DMK_GH_API", "http://127.0.0.1:9"}});
  // Waiting for this first output line ensures the port is bound before any request is sent.
  ASSERT_EQ(dmk.ReadLine(absl::Seconds(20)),
            absl::StrFormat("Dunmark listening on 127.0.0.1:%d", port));

  ClientRequest req;
  req.method = "POST";
  req.port = port;
  // The same request object is reused throughout, so this X-DMK header also goes with the login
  // and the second quit.
  req.headers.Add("X-DMK", "1");
  req.target = "/api/quit";
  absl::StatusOr<ClientResponse> refused = HttpFetch(req, absl::Seconds(30));
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_EQ(refused->status, 401);  // quitting needs a login

  req.target = "/api/login";
  req.body = R"({"password": "Secret123"})";
  absl::StatusOr<ClientResponse> login = HttpFetch(req, absl::Seconds(30));
  ASSERT_TRUE(login.ok()) << login.status();
  std::string cookie;
  // The cookie value must be exactly 43 characters from the URL-safe base64 alphabet; it is
  // captured for the authorised quit.
  ASSERT_TRUE(RE2::PartialMatch(login->headers.Get("Set-Cookie").value_or(""),
                                "^dmk=([A-Za-z0-9_-]{43});", &cookie));

  req.target = "/api/quit";
  // The body must be cleared because the reused request still holds the login JSON.
  req.body.clear();
  req.headers.Add("Cookie", "dmk=" + cookie);
  // Timing starts before the quit, so the measured delay includes the request itself.
  const absl::Time sent = absl::Now();
  absl::StatusOr<ClientResponse> quit = HttpFetch(req, absl::Seconds(30));
  ASSERT_TRUE(quit.ok()) << quit.status();
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(ParseJson(quit->body).value_or(Json()), Json({{"ok", true}}));

  ClientRequest ping;
  ping.port = port;
  ping.target = "/api/ping";
  absl::Time gone;
  // The loop polls every 10 ms and stops at the first ping that fails; the assertion gives up if
  // the port still answers 30 s after the request.
  for (;;) {
    gone = absl::Now();
    if (!HttpFetch(ping, absl::Seconds(5)).ok()) break;
    ASSERT_LT(gone - sent, absl::Seconds(30)) << "the port still answers";
    absl::SleepFor(absl::Milliseconds(10));
  }
  // A status of 0 shows that the quit ended the program normally rather than by a failure.
  EXPECT_EQ(dmk.Wait(absl::Seconds(30)), 0);
  // About a third of a second; the bound only proves it does not linger.
  EXPECT_GE(gone - sent, absl::Milliseconds(250));
  EXPECT_LT(gone - sent, absl::Seconds(10));
  std::printf("quit: port closed %.0f ms after the request\n",
              absl::ToDoubleMilliseconds(gone - sent));
}

}  // namespace
}  // namespace dmk
