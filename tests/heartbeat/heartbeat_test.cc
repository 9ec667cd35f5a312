#include "heartbeat/heartbeat.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "heartbeat/dll_version.h"
#include "heartbeat/gh_get.h"
#include "server/options_endpoints.h"
#include "testing/endpoint_call.h"
#include "testing/gh_stand_in.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::GhAnswer;
using ::dmk::testing::GhStandIn;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::Release;
using ::dmk::testing::RepoList;
using ::dmk::testing::ScopedEnv;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A first check lists repositories with this query before asking any of them for a latest release.
constexpr char kRepos[] = "/users/Novahq-net/repos?per_page=100";

std::string Latest(const std::string& repo) {
  return absl::StrCat("/repos/Novahq-net/", repo, "/releases/latest");
}

// The bytes of a heartbeat DLL of version 1.4.2.7 that matter to the reader.
std::string InstalledDll() {
  // Holds 32 zeros, the UTF-16 name, the signature and three words: 0x00010004 packs 1 and 4, and
  // 0x00020007 packs 2 and 7, giving 1.4.2.7. No label precedes the name here, and the reader
  // still accepts it.
  std::string b = std::string(32, '\0') + utf16Bytes("NovaHQ") + "\xBD\x04\xEF\xFE";
  const uint32_t words[] = {0x00010000, 0x00010004, 0x00020007};
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  }
  // The trailing zeros keep the block from being read as cut short.
  return b + std::string(40, '\0');
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is reset before the DLL and JODir are set, so nothing from an earlier test carries
    // over.
    ResetHeartbeatForTesting();
    ResetConfigForTesting();
    WriteTestFile(dir_.Sub("jo/dinput8.dll"), InstalledDll());
    ASSERT_TRUE(updateConf([&](Config& c) { c.JODir = dir_.Sub("jo"); }).ok());
  }
  void TearDown() override {
    // Releasing gh_ first lets a background check still waiting on it finish before the state is
    // reset.
    gh_.Hold(false);
    ResetHeartbeatForTesting();
    ResetConfigForTesting();
  }

  // Runs one check now, whatever its age rules say.
  HeartbeatInfo Check() {
    checkLatest();
    return heartbeatInfo(false);
  }

  // Puts eight unrelated repositories ahead of `more` in the list. An entry of `more` is reached
  // only if the check orders it ahead of them.
  void EightOthersThen(const std::vector<std::string>& more) {
    std::vector<std::string> names;
    for (int i = 1; i <= 8; ++i) names.push_back(absl::StrCat("tool", i));
    names.insert(names.end(), more.begin(), more.end());
    gh_.Set(kRepos, {200, RepoList(names)});
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before data_ uses it and gh_ exists
  // before api_ reads its base address.
  ScopedEnv data_{"DMK_DATA", dir_.Sub("data")};
  GhStandIn gh_;
  ScopedEnv api_{"DMK_GH_API", gh_.base()};
};

TEST_F(HeartbeatTest, HeartbeatReposAreTriedFirst) {
  // NHQ-Heartbeat is ninth in the list, yet the targets below show it is asked right after the
  // list and the tool repositories never are.
  EightOthersThen({"NHQ-Heartbeat"});
  gh_.Set(Latest("NHQ-Heartbeat"),
          {200, Release("v1.4.3", "https://example.test/r/143", {"NHQHeartbeatDLL-1.4.3.zip"})});
  const HeartbeatInfo info = Check();
  EXPECT_EQ(info.Error, "");
  EXPECT_EQ(info.Latest, "1.4.3");
  EXPECT_EQ(info.URL, "https://example.test/r/143");
  EXPECT_EQ(info.Installed, "1.4.2.7");
  EXPECT_TRUE(info.Update);
  // Checked is in Unix seconds and is compared within a 5 second margin.
  EXPECT_NEAR(info.Checked, absl::ToUnixSeconds(absl::Now()), 5);
  EXPECT_THAT(gh_.Targets(), ElementsAre(kRepos, Latest("NHQ-Heartbeat")));
  for (const auto& r : gh_.Requests()) {
    EXPECT_EQ(r.user_agent, "Dunmark/1.0.0-beta.1");
    EXPECT_EQ(r.accept, "application/vnd.github+json");
  }
  // The JSON keeps the order installed, latest, url, update, checked, and has no error key while
  // Error is empty.
  EXPECT_EQ(HeartbeatInfoJson(info).dump(),
            absl::StrFormat(R"({"installed":"1.4.2.7","latest":"1.4.3","url":)"
                            R"("https://example.test/r/143","update":true,"checked":%d})",
                            info.Checked));

  // The next check asks the remembered repository first, and only it.
  gh_.ClearRequests();
  EXPECT_EQ(Check().Latest, "1.4.3");
  EXPECT_THAT(gh_.Targets(), ElementsAre(Latest("NHQ-Heartbeat")));
}

TEST_F(HeartbeatTest, OnlyTheFirstEightAreTried) {
  EightOthersThen({"dll-tools"});
  // tool3 has a release without the DLL asset and tool5 fails with 500; neither ends the scan.
  // dll-tools holds a matching asset but sits ninth.
  gh_.Set(Latest("tool3"), {200, Release("v1", "u", {"source.zip"})});
  gh_.Set(Latest("tool5"), {500, "{}"});
  gh_.Set(Latest("dll-tools"), {200, Release("v1.9", "u", {"NHQHeartbeatDLL.zip"})});
  const HeartbeatInfo info = Check();
  EXPECT_EQ(info.Error, "no NovaHQ Heartbeat release found on GitHub");
  EXPECT_EQ(info.Latest, "");
  // When no release is found, URL falls back to the GitHub account page.
  EXPECT_EQ(info.URL, "https://github.com/Novahq-net");
  EXPECT_FALSE(info.Update);
  EXPECT_EQ(gh_.Targets().size(), 9u);  // the list and eight releases
  EXPECT_THAT(gh_.Targets(), ::testing::Not(::testing::Contains(Latest("dll-tools"))));
}

TEST_F(HeartbeatTest, FailuresKeepTheLastRelease) {
  gh_.Set(kRepos, {200, RepoList({"heartbeat"})});
  gh_.Set(Latest("heartbeat"),
          {200, Release("1.4.3", "https://example.test/r", {"nhqheartbeatdll.zip"})});
  // This first successful check gives a release to keep.
  ASSERT_EQ(Check().Latest, "1.4.3");

  struct Case {
    GhAnswer list;
    std::string error;
  };
  // A 403 with a rate-limit message maps to the same text as a 429.
  const std::vector<Case> cases = {
      {{429, "{}"}, "GitHub limit reached, try again later"},
      {{403, R"({"message":"API rate limit exceeded"})"}, "GitHub limit reached, try again later"},
      {{502, "oops"}, "GitHub answered 502"},
      {{200, "not json"}, "could not read GitHub's answer"},
  };
  for (const Case& c : cases) {
    // With the remembered repository answering 404, the check falls back to the list, whose
    // failure is the case under test.
    gh_.Set(Latest("heartbeat"), {404, "{}"});  // the remembered one is gone
    gh_.Set(kRepos, c.list);
    const HeartbeatInfo info = Check();
    EXPECT_THAT(info.Error, HasSubstr(c.error)) << c.list.status;
    // Latest and URL keep the earlier release even though Error is set, and Checked is still
    // updated.
    EXPECT_EQ(info.Latest, "1.4.3");
    EXPECT_EQ(info.URL, "https://example.test/r");
    EXPECT_TRUE(info.Update);  // 1.4.3 is still newer than 1.4.2.7
    EXPECT_NEAR(info.Checked, absl::ToUnixSeconds(absl::Now()), 5);
    EXPECT_TRUE(HeartbeatInfoJson(info).contains("error"));
  }
}

TEST_F(HeartbeatTest, UpdateNeedsAKnownInstalledVersion) {
  gh_.Set(kRepos, {200, RepoList({"heartbeat"})});
  // The tag's leading v is dropped in Latest.
  gh_.Set(Latest("heartbeat"), {200, Release("v1.4.2.0", "", {"NHQHeartbeatDLL.zip"})});
  HeartbeatInfo info = Check();
  EXPECT_EQ(info.Latest, "1.4.2.0");
  EXPECT_EQ(info.URL, "https://github.com/Novahq-net");  // empty html_url
  EXPECT_FALSE(info.Update);                             // 1.4.2.7 installed
  // A release address that is not a web address never reaches the page's link.
  gh_.Set(Latest("heartbeat"),
          {200, Release("v1.4.2.0", "javascript:alert(1)", {"NHQHeartbeatDLL.zip"})});
  EXPECT_EQ(Check().URL, "https://github.com/Novahq-net");

  gh_.Set(Latest("heartbeat"), {200, Release("v9.0", "u", {"NHQHeartbeatDLL.zip"})});
  ASSERT_TRUE(Check().Update);
  // heartbeatInfo reads the changed file again without a new check. A file without the name gives
  // an empty Installed, and Update is false even though 9.0 is newer.
  WriteTestFile(dir_.Sub("jo/dinput8.dll"), "MZ not the heartbeat dll");
  info = heartbeatInfo(false);
  EXPECT_EQ(info.Installed, "");
  EXPECT_FALSE(info.Update);
  // The name without a version block gives "unknown", which never counts as older either.
  WriteTestFile(dir_.Sub("jo/dinput8.dll"), utf16Bytes("NovaHQ") + " without version info");
  info = heartbeatInfo(false);
  EXPECT_EQ(info.Installed, "unknown");
  EXPECT_FALSE(info.Update);
}

TEST_F(HeartbeatTest, ForcedChecksStartOneCheckAndNeverWait) {
  gh_.Set(kRepos, {200, RepoList({"heartbeat"})});
  gh_.Set(Latest("heartbeat"), {200, Release("1.5", "u", {"NHQHeartbeatDLL.zip"})});
  // Holding gh_ keeps the first background check open, so the second call finds it still running.
  gh_.Hold(true);
  for (int i = 0; i < 2; ++i) {
    testing::Reply r = testing::CallEndpoint(heartbeatCheckEndpoint, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json({{"ok", true}}));
  }
  EXPECT_EQ(ChecksStartedForTesting(), 1);
  EXPECT_EQ(heartbeatInfo(false).Checked, 0);  // still running, held by the stand-in
  gh_.Hold(false);
  ASSERT_TRUE(WaitForCheckForTesting(absl::Seconds(60)));
  EXPECT_EQ(heartbeatInfo(true).Latest, "1.5");
  // Within 2 minutes of the end of that check nothing starts, forced or not.
  testing::CallEndpoint(heartbeatCheckEndpoint, "");
  EXPECT_EQ(ChecksStartedForTesting(), 1);
}

TEST_F(HeartbeatTest, FirstSummaryStartsACheck) {
  gh_.Set(kRepos, {200, RepoList({})});
  // The first summary returns at once with no check time and the fallback URL, while a check
  // starts in the background.
  const HeartbeatInfo first = heartbeatInfo(false);
  EXPECT_EQ(first.Checked, 0);
  EXPECT_EQ(first.URL, "https://github.com/Novahq-net");
  ASSERT_TRUE(WaitForCheckForTesting(absl::Seconds(60)));
  EXPECT_EQ(ChecksStartedForTesting(), 1);
  // Reading the summary after that check has ended does not start another one.
  EXPECT_EQ(heartbeatInfo(false).Error, "no NovaHQ Heartbeat release found on GitHub");
  EXPECT_EQ(ChecksStartedForTesting(), 1);
}

TEST(GhGetTest, AnswersTooLargeOrTooSlowFail) {
  GhStandIn gh;
  // kGhBodyLimit spaces plus two brackets is two bytes past the limit, so the body is refused even
  // though it is valid JSON.
  gh.Set("/big", {200, "[" + std::string(kGhBodyLimit, ' ') + "]"});
  Json doc;
  absl::Status st = ghGet(gh.base() + "/big", &doc);
  EXPECT_THAT(std::string(st.message()), HasSubstr("larger than 4 MiB"));

  gh.Set("/ok", {200, R"({"a": 1})"});
  ASSERT_TRUE(ghGet(gh.base() + "/ok", &doc).ok());
  EXPECT_EQ(doc, Json({{"a", 1}}));

  gh.Hold(true);
  const absl::Time start = absl::Now();
  // The held gh_ never answers, so the call can end only through its one-second deadline, with
  // kDeadlineExceeded.
  st = GhGetWithTimeoutForTesting(gh.base() + "/ok", &doc, absl::Seconds(1));
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
  EXPECT_LT(absl::Now() - start, absl::Seconds(30));  // it does not hang
  gh.Hold(false);

  // These are refused: an ftp scheme, no host, port 0, a space in the host, and no scheme at all.
  for (const char* bad : {"ftp://x/y", "https://", "https://host:0/x", "https://a b/", "x"}) {
    EXPECT_FALSE(ghGet(bad, &doc).ok()) << bad;
  }
}

// A certificate authority and a certificate for localhost made for one test
// with the openssl tool.
class TestCa {
 public:
  // Makes a self-signed CA named `name` and a localhost server certificate signed by it, both
  // valid two days, in a fresh TempDir. ok_ records whether the whole shell command exited with 0.
  explicit TestCa(const std::string& name) {
    const std::string d = dir_.path();
    WriteTestFile(dir_.Sub("ext.cnf"),
                  "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
    const std::string cmd =
        absl::StrCat("cd '", d, "' && (",
                     "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-keyout ca.key -out ca.pem -days 2 -subj '/CN=",
                     name, "' && ",
                     "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-keyout srv.key -out srv.csr -subj /CN=localhost && "
                     "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                     "-out srv.pem -days 2 -extfile ext.cnf) >/dev/null 2>&1");
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_.Sub("ca.pem"); }
  std::string cert() const { return ReadTestFile(dir_.Sub("srv.pem")); }
  std::string key() const { return ReadTestFile(dir_.Sub("srv.key")); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

TEST(GhGetTest, HttpsChecksTheCertificateAgainstTheTrustStore) {
  TestCa ca("Dunmark Test CA");
  TestCa other("Another CA");
  // The openssl command must be on PATH; otherwise the test fails here.
  ASSERT_TRUE(ca.ok() && other.ok()) << "the openssl tool failed";
  GhStandIn gh(ca.cert(), ca.key());
  gh.Set("/x", {200, R"({"tls": true})"});
  Json doc;
  {
    // Only the ca certificate is trusted inside this block.
    ScopedEnv trust("SSL_CERT_FILE", ca.ca_file());
    absl::Status st = ghGet(gh.base() + "/x", &doc);
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_EQ(doc, Json({{"tls", true}}));
    // The certificate names localhost, not the address.
    st = ghGet(absl::StrCat("https://127.0.0.1:", gh.port(), "/x"), &doc);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()), HasSubstr("certificate verify failed")) << st;
  }
  {
    // Trusting only the other CA makes the same request fail in the handshake.
    ScopedEnv trust("SSL_CERT_FILE", other.ca_file());
    absl::Status st = ghGet(gh.base() + "/x", &doc);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()),
                HasSubstr("could not reach localhost: TLS handshake: certificate verify failed"))
        << st;
  }
  // Only the first request reached the handler; the failed handshakes produced no request.
  ASSERT_EQ(gh.Targets(), std::vector<std::string>{"/x"});
  // The TLS server name sent comes from the localhost host in the address.
  EXPECT_EQ(gh.Requests()[0].server_name, "localhost");
}

}  // namespace
}  // namespace dmk
