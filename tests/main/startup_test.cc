// Starts the real program as a user would, with its data folder in a
// temporary folder, and checks the single-instance and port rules.
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/http_client.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::PortBlocker;
using ::dmk::testing::ReadTestFile;
using ::dmk::testing::TempDir;
using ::dmk::testing::WriteTestFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StartupTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"DMK_DATA", data_.path()}, {"HOME", home_.path()}, {"DISPLAY", testing::kUnset}};
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args = {}) {
    return std::make_unique<ChildProcess>(DMK_BINARY, args, Env());
  }
  void WriteConfigPort(int port) {
    WriteTestFile(data_.Sub("config.json"), absl::StrFormat("{\"web_port\": %d}", port));
  }
  Config ReadStoredConfig() {
    Config c;
    EXPECT_TRUE(DecodeConfigText(ReadTestFile(data_.Sub("config.json")), &c));
    return c;
  }

  TempDir data_;
  TempDir home_;
};

absl::StatusOr<ClientResponse> Get(int port, const std::string& path) {
  ClientRequest req;
  req.port = port;
  req.target = path;
  return HttpFetch(req, absl::Seconds(5));
}

// Ten consecutive ports on 127.0.0.1 held by this test.
std::vector<std::unique_ptr<PortBlocker>> BlockTenPorts(int* base) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = testing::FreePort();
    if (first > 65000) continue;
    std::vector<std::unique_ptr<PortBlocker>> held;
    for (int p = first; p < first + 10; ++p) {
      auto b = std::make_unique<PortBlocker>(p);
      if (!b->ok()) break;
      held.push_back(std::move(b));
    }
    if (held.size() == 10) {
      *base = first;
      return held;
    }
  }
  return {};
}

TEST_F(StartupTest, ServesPingAndSecondCopyHandsOver) {
  int port = testing::FreePort();
  WriteConfigPort(port);
  auto first = Start({"--background"});
  std::optional<std::string> line = first->ReadLine(absl::Seconds(20));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, absl::StrFormat("Dunmark listening on 127.0.0.1:%d", port));

  absl::StatusOr<ClientResponse> ping = Get(port, "/api/ping");
  ASSERT_TRUE(ping.ok()) << ping.status();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "{\"app\":\"dmk\",\"version\":\"1.0.0-beta.1\"}\n");
  EXPECT_EQ(ping->headers.Get("Content-Type"), "application/json; charset=utf-8");

  // A second copy finds the first, binds nothing and ends normally. Without a
  // desktop it prints the first copy's address instead of opening a browser.
  auto second = Start();
  EXPECT_EQ(second->ReadLine(absl::Seconds(20)),
            absl::StrFormat("open in a browser: http://localhost:%d/", port));
  EXPECT_EQ(second->Wait(absl::Seconds(20)), 0);
  // --background given after another argument still counts: nothing is printed.
  auto third = Start({"extra", "--background"});
  EXPECT_EQ(third->Wait(absl::Seconds(20)), 0);
  EXPECT_EQ(third->ReadLine(absl::Seconds(1)), std::nullopt);
  // The first copy still serves.
  EXPECT_TRUE(Get(port, "/api/ping").ok());
}

TEST_F(StartupTest, TakenPortMovesToTheNextAndIsStored) {
  int base = 0;
  auto held = BlockTenPorts(&base);
  ASSERT_EQ(held.size(), 10u);
  held.resize(3);  // base, base+1 and base+2 stay taken
  WriteConfigPort(base);
  auto proc = Start({"--background"});
  std::optional<std::string> line = proc->ReadLine(absl::Seconds(20));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, absl::StrFormat("Dunmark listening on 127.0.0.1:%d", base + 3));
  EXPECT_EQ(ReadStoredConfig().WebPort, base + 3);
  EXPECT_TRUE(Get(base + 3, "/api/ping").ok());
}

TEST_F(StartupTest, AllTenPortsTakenExitsWithErrorAndKeepsPort) {
  int base = 0;
  auto held = BlockTenPorts(&base);
  ASSERT_EQ(held.size(), 10u);
  WriteConfigPort(base);
  auto proc = Start({"--background"});
  EXPECT_EQ(proc->Wait(absl::Seconds(30)), 1);
  EXPECT_THAT(proc->Stderr(), StartsWith("[Dunmark] Could not start the web page: listen tcp "));
  EXPECT_EQ(ReadStoredConfig().WebPort, base);
}

TEST_F(StartupTest, ForeignServiceOnPortIsNotTakenForACopy) {
  // Something that is not this program listens (and never answers): the probe
  // gives up and the fallback moves on.
  int base = 0;
  auto held = BlockTenPorts(&base);
  ASSERT_EQ(held.size(), 10u);
  held.resize(1);
  WriteConfigPort(base);
  auto proc = Start({"--background"});
  std::optional<std::string> line = proc->ReadLine(absl::Seconds(20));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, absl::StrFormat("Dunmark listening on 127.0.0.1:%d", base + 1));
}

}  // namespace
}  // namespace dmk
