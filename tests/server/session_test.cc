// Sessions and login, called the way the route table calls them.
#include "server/session.h"

#include <atomic>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::Not;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfigForTesting();
    ResetSessionsForTesting();
    ClearLogForTesting();
    WriteTestFile(game_.Sub("admin.cfg"), "admin\tRightPass1\tFF\r\n");
    ASSERT_TRUE(updateConf([&](Config& c) {
                  c.JODir = game_.path();
                  c.SetupDone = true;
                }).ok());
    SetLoginDelayForTesting(absl::ZeroDuration());
    SetSessionClockForTesting([this] { return now_.load(); });
  }
  void TearDown() override {
    SetSessionClockForTesting(nullptr);
    SetLoginDelayForTesting(absl::Seconds(1));
    ResetSessionsForTesting();
    ResetConfigForTesting();
  }

  Response Login(const std::string& body, const std::string& addr = "127.0.0.1:5000") {
    Request r;
    r.method = "POST";
    r.path = "/api/login";
    r.remote_addr = addr;
    r.body = body;
    Response w;
    loginEndpoint(r, &w);
    return w;
  }
  static std::string Cookie(const Response& w) {
    std::string c = w.headers.Get("Set-Cookie").value_or("");
    std::string tok;
    RE2::PartialMatch(c, "^dmk=([^;]*);", &tok);
    return tok;
  }
  static Request WithCookie(const std::string& tok) {
    Request r;
    r.remote_addr = "127.0.0.1:5000";
    r.headers.Add("Cookie", "other=1; dmk=" + tok + "; dmk=second");
    return r;
  }
  void Advance(absl::Duration d) { now_.store(now_.load() + d); }

  TempDir data_;
  ScopedEnv data_env_{"DMK_DATA", data_.path()};
  TempDir game_;
  std::atomic<absl::Time> now_{absl::FromUnixSeconds(1800000000)};
};

TEST_F(SessionTest, TokenIs43UrlSafeCharactersAndUnique) {
  std::string a = token(), b = token();
  EXPECT_TRUE(RE2::FullMatch(a, "[A-Za-z0-9_-]{43}")) << a;
  EXPECT_NE(a, b);
}

TEST_F(SessionTest, LoginSetsCookieAndSessionCarriesPassword) {
  Response w = Login(R"({"Password": "RightPass1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  std::string set = w.headers.Get("Set-Cookie").value_or("");
  EXPECT_TRUE(RE2::FullMatch(set,
                             "dmk=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; "
                             "SameSite=Strict"))
      << set;
  std::optional<session> s = getSession(WithCookie(Cookie(w)));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->pw, "RightPass1");
  // The log names the address, never the password.
  std::vector<LogEntry> log = LogSnapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Text, "Logged in from 127.0.0.1");
  for (const LogEntry& e : log) EXPECT_THAT(e.Text, Not(HasSubstr("RightPass1")));
}

TEST_F(SessionTest, RefusalsBeforeSetupAndWrongPasswords) {
  struct Case {
    const char* body;
    int status;
  };
  for (const Case& c :
       {Case{R"({"password": "wrong"})", 401}, Case{"not json", 401}, Case{"", 401},
        Case{R"({"password": ""})", 401}, Case{R"({"password": "rightpass1"})", 401}}) {
    ResetSessionsForTesting();
    Response w = Login(c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body,
              "{\"error\":\"Wrong password. Use the Remote Admin password from "
              "admin.cfg.\"}\n")
        << c.body;
    EXPECT_FALSE(w.headers.Get("Set-Cookie").has_value());
  }
  ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = false; }).ok());
  Response early = Login(R"({"password": "RightPass1"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_THAT(early.body, HasSubstr("Finish the setup first."));
}

TEST_F(SessionTest, LockOutAfterFiveFailuresPerAddress) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login(R"({"password": "nope"})").status, 401);
    Advance(absl::Seconds(10));
  }
  // The sixth attempt is refused even with the right password.
  Response locked = Login(R"({"password": "RightPass1"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_THAT(locked.body, HasSubstr("Too many wrong passwords. Try again in 5 minutes."));
  // Another address is not affected; an IPv4-mapped form counts as the same address.
  EXPECT_EQ(Login(R"({"password": "RightPass1"})", "192.168.1.20:6000").status, 200);
  EXPECT_EQ(Login(R"({"password": "RightPass1"})", "[::ffff:127.0.0.1]:6000").status, 429);
  // Once the oldest failure is five minutes old, four remain: the right
  // password works again.
  Advance(absl::Minutes(5) - absl::Seconds(50));
  EXPECT_EQ(Login(R"({"password": "RightPass1"})").status, 200);
  // And one more failure locks the address again.
  EXPECT_EQ(Login(R"({"password": "nope"})").status, 401);
  EXPECT_EQ(Login(R"({"password": "RightPass1"})").status, 429);
}

TEST_F(SessionTest, LockOutCannotBeWalkedAroundWithOtherAddresses) {
  const std::string right = R"({"password": "RightPass1"})";
  const std::string wrong = R"({"password": "nope"})";
  // Every loopback address is the same PC: five failures spread over the
  // range lock all of it, the IPv6 one included.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Login(wrong, absl::StrCat("127.0.", i, ".", i * 7, ":5000")).status, 401);
  }
  EXPECT_EQ(Login(right, "127.200.1.1:5000").status, 429);
  EXPECT_EQ(Login(right, "[::1]:5000").status, 429);
  // An IPv6 peer counts by its /64.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Login(wrong, absl::StrCat("[fd00:1:2:3::", i, "]:5000")).status, 401);
  }
  EXPECT_EQ(Login(right, "[fd00:1:2:3:aaaa::9]:5000").status, 429);
  EXPECT_EQ(Login(right, "[fd00:1:2:4::1]:5000").status, 200);
  // 20 more failures from 20 home-network addresses reach the cap of 30
  // across all addresses: then every address with a failure of its own is
  // refused, and a wrong password from a fresh one gets the lock-out answer,
  // while the right password from a fresh address still logs in.
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(Login(wrong, absl::StrCat("192.168.1.", i, ":5000")).status, 401);
  }
  EXPECT_EQ(Login(right, "192.168.1.1:5000").status, 429);
  EXPECT_EQ(Login(wrong, "192.168.1.100:5000").status, 429);
  EXPECT_EQ(Login(right, "192.168.1.101:5000").status, 200);
  EXPECT_EQ(Login(right, "192.168.1.100:5000").status, 429);
  // Once the window has passed, everyone may log in again, and no entry of
  // the failure table is left behind.
  Advance(absl::Minutes(5));
  EXPECT_EQ(Login(right, "192.168.1.1:5000").status, 200);
  EXPECT_EQ(Login(right, "127.0.0.1:5000").status, 200);
  EXPECT_EQ(LoginFailureEntriesForTesting(), 0u);
}

TEST_F(SessionTest, SuccessAfterThreeFailuresThenTwoMoreLock) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(R"({"password": "x"})").status, 401);
  EXPECT_EQ(Login(R"({"password": "RightPass1"})").status, 200);
  EXPECT_EQ(Login(R"({"password": "x"})").status, 401);
  EXPECT_EQ(Login(R"({"password": "x"})").status, 401);
  EXPECT_EQ(Login(R"({"password": "RightPass1"})").status, 429);
}

TEST_F(SessionTest, IdleLimitAndLogout) {
  std::string tok = Cookie(Login(R"({"password": "RightPass1"})"));
  ASSERT_FALSE(tok.empty());
  // Used every hour, the session outlives twelve hours on the server.
  for (int h = 0; h < 14; ++h) {
    Advance(absl::Hours(1));
    ASSERT_TRUE(getSession(WithCookie(tok)).has_value()) << h;
  }
  EXPECT_TRUE(anySessionSeenWithin(absl::Seconds(120)));
  Advance(absl::Seconds(121));
  EXPECT_FALSE(anySessionSeenWithin(absl::Seconds(120)));
  // Idle for twelve hours and one second: gone, and removed for good.
  Advance(absl::Hours(12) + absl::Seconds(1) - absl::Seconds(121));
  EXPECT_FALSE(getSession(WithCookie(tok)).has_value());
  Advance(-absl::Hours(13));
  EXPECT_FALSE(getSession(WithCookie(tok)).has_value());

  std::string tok2 = Cookie(Login(R"({"password": "RightPass1"})"));
  HttpHandler logout = requireLogin(logoutEndpoint);
  Request r = WithCookie(tok2);
  Response first;
  logout(r, &first);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Set-Cookie"), "dmk=; Path=/; Max-Age=0");
  Response second;
  logout(r, &second);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, "{\"error\":\"Not logged in\"}\n");
}

TEST_F(SessionTest, UnknownOrMissingCookieIsNotLoggedIn) {
  HttpHandler h = requireLogin([](const Request&, Response* w, const session&) { w->body = "in"; });
  for (const char* cookie : {"", "dmk=", "dmk=nosuchtoken", "DMK=abc", "xdmk=abc"}) {
    Request r;
    r.remote_addr = "127.0.0.1:1";
    if (*cookie != '\0') r.headers.Add("Cookie", cookie);
    Response w;
    h(r, &w);
    EXPECT_EQ(w.status, 401) << cookie;
  }
}

TEST_F(SessionTest, SetupGate) {
  Request remote;
  remote.remote_addr = "192.168.1.20:1";
  Request local;
  local.remote_addr = "127.0.0.1:1";
  ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = false; }).ok());
  Response w1;
  EXPECT_FALSE(setupGate(&w1, remote));
  EXPECT_EQ(w1.status, 403);
  EXPECT_THAT(w1.body, HasSubstr("Run the first setup on the host PC itself."));
  Response w2;
  EXPECT_TRUE(setupGate(&w2, local));
  ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = true; }).ok());
  Response w3;
  EXPECT_FALSE(setupGate(&w3, local));
  EXPECT_EQ(w3.status, 401);
  std::string tok = AddSessionForTesting("pw");
  Request with = WithCookie(tok);
  Response w4;
  EXPECT_TRUE(setupGate(&w4, with));
}

}  // namespace
}  // namespace dmk
