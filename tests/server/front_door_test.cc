/*
 * Tests the request front door: which Host headers and client addresses are accepted, how the
 * guard wraps a handler, exact-path routing, the listen address taken from settings, reading and
 * writing JSON bodies, and the served page with its security headers. Tests that change settings
 * point DMK_DATA at a temporary directory and reset the configuration around themselves, so no
 * setting leaks into another test.
 */
#include "server/front_door.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "server/json_reply.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

// A test name made of the letters and digits of `text`.
std::string CaseName(const std::string& text, size_t index) {
  std::string out;
  // Every character that is not a letter or digit becomes an underscore, and the index keeps names
  // unique, as gtest requires; for example "[::1]:8787" at index 3 becomes "___1__8787_3".
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out + "_" + std::to_string(index);
}

using ::testing::HasSubstr;

// A machine named mypc, known in full as mypc.example.net, with the resolver domains fritz.box and
// home.arpa; every host case below is judged against it.
const HostNames kNames{"mypc", "mypc.example.net", {"fritz.box", "home.arpa"}};

struct HostCase {
  const char* host;
  bool ok;
};

class HostRuleTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostRuleTest, Decides) {
  // Streaming the host into the failure message shows which case failed.
  EXPECT_EQ(hostOK(GetParam().host, kNames), GetParam().ok) << GetParam().host;
}

// As the cases show, case, a port and one trailing dot do not matter; loopback names, IP literals,
// single-label names, our name under .local and our full name pass; other dotted names fail.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostRuleTest,
    ::testing::Values(
        HostCase{"localhost:8787", true}, HostCase{"LOCALHOST", true},
        HostCase{"127.0.0.1:8787", true}, HostCase{"[::1]:8787", true}, HostCase{"[::1]", true},
        HostCase{"::1", true}, HostCase{"192.168.1.20:8787", true}, HostCase{"mypc:8787", true},
        HostCase{"anyname", true}, HostCase{"router.lan", true}, HostCase{"mypc.local", true},
        HostCase{"MyPC.Local:80", true}, HostCase{"mypc.example.net", true},
        HostCase{"MYPC.EXAMPLE.NET:8787", true}, HostCase{"mypc.example.net.", true},
        // DNS rebinding: a foreign domain that starts with our name.
        HostCase{"mypc.attacker.example", false},
        HostCase{"mypc.example.net.attacker.example", false}, HostCase{"example.com", false},
        HostCase{"example.com:8787", false}, HostCase{"localhost.attacker.example", false},
        HostCase{"127.0.0.1.nip.io", false}, HostCase{"evil.local.com", false},
        // The host name in a domain of the resolver, as home routers name PCs.
        HostCase{"mypc.fritz.box", true}, HostCase{"MYPC.Home.Arpa.:8787", true},
        HostCase{"otherpc.fritz.box", false}, HostCase{"mypc.fritz.box.attacker.example", false},
        HostCase{"www.mypc.fritz.box", false}),
    [](const ::testing::TestParamInfo<HostCase>& info) {
      return CaseName(info.param.host, info.index);
    });

TEST(HostRule, NoDomainMeansNoDottedNameOfOurs) {
  // With no resolver domains and the full name equal to the bare name, a dotted name that merely
  // starts with "example." is refused, while the single label still passes.
  HostNames bare{"example", "example"};
  EXPECT_FALSE(hostOK("example.com", bare));
  EXPECT_TRUE(hostOK("example", bare));
}

TEST(HostRule, ResolverDomainsFromSearchAndDomainLines) {
  // Only lines whose first word is exactly "domain" or "search" count, so "searching" does not.
  // Names are lower-cased and lose a trailing dot, so "Fritz.Box." and "fritz.box" are kept once,
  // and ";" ends the list.
  EXPECT_EQ(ResolverDomains("# from the router\nnameserver 192.168.178.1\n"
                            "domain Fritz.Box.\nsearch fritz.box home.arpa. ; old\n"
                            "searching nothing.example\noptions ndots:1\n"),
            (std::vector<std::string>{"fritz.box", "home.arpa"}));
  EXPECT_TRUE(ResolverDomains("nameserver 1.1.1.1\n").empty());
}

// Builds a GET request with a valid Host, so that only the remote address decides the outcome.
Request From(const std::string& addr, const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.path = "/api/ping";
  r.target = r.path;
  r.remote_addr = addr;
  r.headers.Add("Host", "localhost:8787");
  return r;
}

// The expected allowed() result with LANAccess off and with it on.
struct AddrCase {
  const char* addr;
  bool lan_off;
  bool lan_on;
};

class ClientAddressTest : public ::testing::TestWithParam<AddrCase> {
 protected:
  void SetUp() override { ResetConfigForTesting(); }
  void TearDown() override { ResetConfigForTesting(); }
  testing::TempDir dir_;
  // The members are built before SetUp runs, so the configuration is read from and written to the
  // temporary directory.
  testing::ScopedEnv data_{"DMK_DATA", dir_.path()};
};

TEST_P(ClientAddressTest, Decides) {
  const AddrCase& tc = GetParam();
  // updateConf has to succeed before the decision is checked; otherwise allowed() would read stale
  // settings.
  ASSERT_TRUE(updateConf([](Config& c) { c.LANAccess = false; }).ok());
  EXPECT_EQ(allowed(From(tc.addr)), tc.lan_off) << tc.addr;
  ASSERT_TRUE(updateConf([](Config& c) { c.LANAccess = true; }).ok());
  EXPECT_EQ(allowed(From(tc.addr)), tc.lan_on) << tc.addr;
}

// Loopback, including all of 127/8 and IPv4-mapped ::1 forms, is always allowed. The private
// ranges 10/8, 172.16/12 (172.32 lies outside), 192.168/16 and unique-local IPv6 are allowed only
// with LAN access. Link-local, public, empty and unparsable addresses never are.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ClientAddressTest,
    ::testing::Values(
        AddrCase{"127.0.0.1:5000", true, true}, AddrCase{"127.8.9.1:5000", true, true},
        AddrCase{"[::1]:5000", true, true}, AddrCase{"[::ffff:127.0.0.1]:5000", true, true},
        AddrCase{"192.168.1.20:5000", false, true}, AddrCase{"10.1.2.3:5000", false, true},
        AddrCase{"172.16.0.9:5000", false, true}, AddrCase{"172.31.255.1:5000", false, true},
        AddrCase{"172.32.0.1:5000", false, false}, AddrCase{"[fd12::1]:5000", false, true},
        AddrCase{"[::ffff:192.168.1.2]:5000", false, true},
        AddrCase{"169.254.1.1:5000", false, false}, AddrCase{"[fe80::1]:5000", false, false},
        AddrCase{"8.8.8.8:5000", false, false}, AddrCase{"", false, false},
        AddrCase{"garbage", false, false}),
    [](const ::testing::TestParamInfo<AddrCase>& info) {
      return CaseName(info.param.addr, info.index);
    });

// No settings are changed here: isLocal counts only loopback, and private LAN addresses do not
// count.
TEST(IsLocal, LoopbackOnly) {
  EXPECT_TRUE(isLocal(From("127.0.0.1:1")));
  EXPECT_TRUE(isLocal(From("[::1]:1")));
  EXPECT_FALSE(isLocal(From("192.168.1.2:1")));
}

struct GuardCase {
  const char* name;
  const char* method;
  const char* host;
  const char* xdmk;  // null: header absent
  int status;
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTest, Decides) {
  const GuardCase& tc = GetParam();
  // Records whether the guard passed the request on to the wrapped handler.
  bool reached = false;
  HttpHandler h = guard(
      [&](const Request&, Response* w) {
        reached = true;
        w->status = 200;
      },
      kNames);
  Request r = From("127.0.0.1:40000", tc.method);
  // Replaces the headers From added, so the case's Host is the only one.
  r.headers = HeaderList();
  r.headers.Add("Host", tc.host);
  if (tc.xdmk != nullptr) r.headers.Add("X-DMK", tc.xdmk);
  Response w;
  h(r, &w);
  EXPECT_EQ(w.status, tc.status);
  // The wrapped handler runs exactly when the answer is 200.
  EXPECT_EQ(reached, tc.status == 200);
  // A refusal is plain text without X-Frame-Options; only a request that was passed through gets
  // DENY, which the guard adds itself.
  if (tc.status == 403) {
    EXPECT_EQ(w.body, "Forbidden\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Frame-Options"), std::nullopt);
  } else {
    EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY");
  }
}

// A "POST" needs X-DMK to be exactly "1", so "true", "01" and "1 " are refused. The method
// comparison is case-sensitive, so "post" passes like a GET. A bad Host is refused even with the
// header.
INSTANTIATE_TEST_SUITE_P(
    Requests, GuardTest,
    ::testing::Values(GuardCase{"get_no_header", "GET", "localhost", nullptr, 200},
                      GuardCase{"post_no_header", "POST", "localhost", nullptr, 403},
                      GuardCase{"post_one", "POST", "localhost", "1", 200},
                      GuardCase{"post_true", "POST", "localhost", "true", 403},
                      GuardCase{"post_zero_one", "POST", "localhost", "01", 403},
                      GuardCase{"post_one_space", "POST", "localhost", "1 ", 403},
                      GuardCase{"post_lower_method", "post", "localhost", nullptr, 200},
                      GuardCase{"bad_host", "GET", "example.com", nullptr, 403},
                      GuardCase{"bad_host_post", "POST", "example.com", "1", 403}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// Paths match exactly: a trailing slash, a prefix or another file name gives 404. A known path
// with an unregistered method gives 405, with Allow listing the methods registered for that path.
TEST(Routing, ExactPathsAnd405) {
  RouteTable t;
  t.Add("GET", "/", [](const Request&, Response* w) { w->body = "root"; });
  t.Add("GET", "/api/x", [](const Request&, Response* w) { w->body = "get"; });
  t.Add("POST", "/api/x", [](const Request&, Response* w) { w->body = "post"; });
  auto serve = [&](const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.path = path;
    Response w;
    t.Serve(r, &w);
    return w;
  };
  EXPECT_EQ(serve("GET", "/").body, "root");
  EXPECT_EQ(serve("POST", "/api/x").body, "post");
  EXPECT_EQ(serve("GET", "/index.html").status, 404);
  EXPECT_EQ(serve("GET", "/api/x/").status, 404);
  EXPECT_EQ(serve("GET", "/api").status, 404);
  Response put = serve("PUT", "/api/x");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.Get("Allow"), "GET, POST");
  Response post_root = serve("POST", "/");
  EXPECT_EQ(post_root.status, 405);
  EXPECT_EQ(post_root.headers.Get("Allow"), "GET");
}

// The server binds loopback by default and every interface once LANAccess is on, in both cases on
// WebPort.
TEST(ListenAddr, FollowsSettings) {
  testing::TempDir dir;
  testing::ScopedEnv data("DMK_DATA", dir.path());
  ResetConfigForTesting();
  ASSERT_TRUE(updateConf([](Config& c) { c.WebPort = 9123; }).ok());
  EXPECT_EQ(listenAddr(), "127.0.0.1:9123");
  ASSERT_TRUE(updateConf([](Config& c) { c.LANAccess = true; }).ok());
  EXPECT_EQ(listenAddr(), "0.0.0.0:9123");
  // Resets again so later tests do not see port 9123 or LAN access.
  ResetConfigForTesting();
}

// Fields() binds each JSON member name to a member of this record through a pointer, and readBody
// writes through those pointers, so the record must outlive the call.
struct BodyRecord {
  std::string action;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  JsonFields Fields() {
    return JsonFields()
        .Text("action", &action)
        .Int("count", &count)
        .Bool("flag", &flag)
        .TextList("list", &list);
  }
};

TEST(ReadBody, MatchesMembersInAnyCaseAndReadsOnlyTheFirstValue) {
  Request r;
  // "Action" and "COUNT" match their fields whatever the case. The unknown "other" is skipped,
  // null leaves the list empty, and parsing stops after the first JSON value, so the trailing junk
  // is never read.
  r.body = R"({"Action": "kick", "COUNT": 3, "other": {"x": 1}, "list": null} trailing {junk)";
  BodyRecord rec;
  ASSERT_TRUE(readBody(r, rec.Fields()).ok());
  EXPECT_EQ(rec.action, "kick");
  EXPECT_EQ(rec.count, 3);
  EXPECT_TRUE(rec.list.empty());
}

TEST(ReadBody, Refusals) {
  struct Case {
    const char* name;
    std::string body;
  };
  // There is no type coercion: "3" is not an int, 1.5 is not an int and 1 is not a bool. Empty or
  // blank input, a top level that is not an object, a mixed list and the invalid UTF-8 byte are
  // all refused.
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"malformed", "{\"action\": "},
      {"not_object", "[1]"},
      {"text_for_int", R"({"count": "3"})"},
      {"float_for_int", R"({"count": 1.5})"},
      {"int_for_text", R"({"action": 5})"},
      {"int_for_bool", R"({"flag": 1})"},
      {"mixed_list", R"({"list": ["a", 2]})"},
      {"invalid_utf8", "{\"action\": \"\xff\"}"},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = c.body;
    BodyRecord rec;
    EXPECT_FALSE(readBody(r, rec.Fields()).ok()) << c.name;
  }
}

TEST(ReadBody, SizeLimit) {
  // A text member padded so that the whole body is exactly the limit.
  std::string head = "{\"action\": \"";
  std::string tail = "\"}";
  Request r;
  // The head is 12 characters and the tail 2, so the padding is kMaxBodyBytes minus 14.
  r.body = head + std::string(kMaxBodyBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(r.body.size(), kMaxBodyBytes);
  BodyRecord rec;
  EXPECT_TRUE(readBody(r, rec.Fields()).ok());
  // One more byte puts the body one over the limit, so the limit is inclusive.
  r.body.insert(head.size(), "a");
  EXPECT_FALSE(readBody(r, rec.Fields()).ok());
  Request cut;
  cut.body = "{}";
  // The server sets body_too_large when it cut the body short; readBody refuses then, even though
  // the "{}" that is left would parse.
  cut.body_too_large = true;
  EXPECT_FALSE(readBody(cut, rec.Fields()).ok());
}

TEST(WriteJson, EnvelopeAndEscapes) {
  Response w;
  Json j = Json::object();
  j["z"] = "<b>&";
  j["a"] = 1;
  writeJSON(&w, 201, j);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"z\":\"\\u003cb\\u003e\\u0026\",\"a\":1}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  Response f;
  // fail wraps the message as the "error" member of a JSON object.
  fail(&f, 400, "Invalid request");
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.body, "{\"error\":\"Invalid request\"}\n");
}

TEST(PageHandler, ServesThePageWithItsHeaders) {
  // The full handler, called with a loopback request for "/" with a localhost Host, so the guard
  // lets it through.
  HttpHandler h = handler();
  Request r = From("127.0.0.1:1");
  r.path = "/";
  Response w;
  h(r, &w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.text(), pageBytes());
  EXPECT_THAT(std::string(w.text()), HasSubstr("<title>Dunmark</title>"));
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY");
  // Only the page's own script may run: the policy names its hash, worked
  // out here again from the served bytes.
  const std::string page(w.text());
  size_t open = page.find("<script>");
  size_t close = page.rfind("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // Adding 8 skips the "<script>" tag itself; the script runs to the last "</script>".
  std::string script = page.substr(open + 8, close - open - 8);
  EXPECT_EQ(script.find("<script"), std::string::npos) << "the page holds one script";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // A 32-byte digest encodes to 44 Base64 characters, which leaves room in 64 bytes for the
  // terminating NUL the string conversion below relies on.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(w.headers.Get("Content-Security-Policy"),
            absl::StrCat("default-src 'self'; style-src 'self' 'unsafe-inline' "
                         "https://fonts.googleapis.com; font-src https://fonts.gstatic.com; "
                         "script-src 'sha256-",
                         reinterpret_cast<const char*>(b64), "'; connect-src 'self'"));
  // No handler sits in the markup, where the policy would block it.
  std::string markup = page.substr(0, open) + page.substr(close);
  // The pattern matches any tag with an attribute named "on" plus letters followed by "=", such as
  // onclick=, ignoring case.
  EXPECT_FALSE(RE2::PartialMatch(markup, R"((?i)<[^>]*\son[a-z]+\s*=)"));
}

}  // namespace
}  // namespace dmk
