// The kept state document against the one built afresh from every source:
// byte for byte, after a change of each source made by another thread between
// two polls, and while other threads keep changing the sources.
#include "server/state_endpoint.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bot/bot.h"
#include "bot/stats.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "heartbeat/dll_version.h"
#include "heartbeat/heartbeat.h"
#include "messages/chat_rights.h"
#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"
#include "platform_linux/game_watch.h"
#include "platform_linux/monotonic_clock.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "server/session.h"
#include "testing/game_server_fixture.h"

namespace dmk {
namespace {

using ::dmk::testing::GameServerTest;
using ::dmk::testing::kGamePassword;

// Compares the cached state document with one built afresh. Setup is marked done, bot stats are
// on, and a session is opened with the game password so the logged-in document is served.
class StateDocumentTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    ResetBotForTesting();
    ASSERT_TRUE(updateConf([](Config& c) {
                  c.SetupDone = true;
                  c.Bot.Stats = true;
                }).ok());
    cookie_ = AddSessionForTesting(kGamePassword);
    // The first full document starts a heartbeat check (against a closed
    // port); let it end, so that no check ends between two compared polls.
    ResetHeartbeatForTesting();
    // heartbeatInfo(false) starts the check and WaitForCheckForTesting waits up to a minute for it
    // to end. Without the wait, its result could land between a Kept and a Reference poll.
    heartbeatInfo(false);
    ASSERT_TRUE(WaitForCheckForTesting(absl::Seconds(60)));
  }
  void TearDown() override {
    ResetHeartbeatForTesting();
    ResetBotForTesting();
    GameServerTest::TearDown();
  }

  // Both target and path are set. The cookie can be left out so that the logged-out document is
  // compared too.
  Request StateRequest(bool with_cookie = true) const {
    Request r;
    r.method = "GET";
    r.target = r.path = "/api/state";
    r.remote_addr = "127.0.0.1:40000";
    if (with_cookie) r.headers.Add("Cookie", "dmk=" + cookie_);
    return r;
  }

  // Kept goes through the caching endpoint and expects 200. Reference builds everything anew
  // through the uncached endpoint.
  std::string Kept(bool with_cookie = true) const {
    Response w;
    stateEndpoint(StateRequest(with_cookie), &w);
    EXPECT_EQ(w.status, 200);
    return std::string(w.text());
  }
  std::string Reference(bool with_cookie = true) const {
    Response w;
    stateEndpointUncachedForTesting(StateRequest(with_cookie), &w);
    return std::string(w.text());
  }

  // Names the members whose kept text differs from the fresh one.
  static std::string DifferingMembers() {
    std::string out;
    // Lists each part whose kept text differs from its fresh text, to tell which part a failing
    // comparison came from.
    for (const StateMemberForTesting& m : StateMembersForTesting()) {
      if (m.kept() != m.uncached()) absl::StrAppend(&out, m.name, " ");
    }
    return out;
  }

  // The game watcher answers up to a second late; wait until it agrees.
  static void WaitForWatcher() {
    ASSERT_TRUE(Eventually([] { return gameRunningWatched() == !joPIDs().empty(); }));
  }

  // Members are built before SetUp runs, so this address is in the environment before the first
  // heartbeat check.
  testing::ScopedEnv gh_api_{"DMK_GH_API", "http://127.0.0.1:1"};
  std::string cookie_;
};

TEST_F(StateDocumentTest, EqualsTheFreshDocumentAfterEveryKindOfChange) {
  struct Change {
    const char* source;
    std::function<void()> apply;
    // A file changed by another program: seen within a second, not at once.
    bool outside = false;
  };
  // Each change targets one source of the document. The ones marked outside are files written by
  // the test, which the program notices within a second, not at once.
  const std::vector<Change> changes = {
      {"log", [] { logf(LogKind::kOk, "entry <%d> & more", 1); }},
      {"log past its 40 shown entries",
       [] {
         // 130 lines push older entries past the 40 the document shows.
         for (int i = 0; i < 130; ++i) logf(LogKind::kInfo, "line %d", i);
       }},
      {"settings", [] { ASSERT_TRUE(updateConf([](Config& c) { c.WebPort = 8790; }).ok()); }},
      {"settings: shuffle and host",
       [] {
         ASSERT_TRUE(updateConf([](Config& c) {
                       c.ShuffleFill = !c.ShuffleFill;
                       // The host is given with a trailing space.
                       c.RATHost = "127.0.0.1 ";
                     }).ok());
       }},
      {"presets",
       [] {
         ASSERT_TRUE(updateConf([](Config& c) {
                       c.Presets["b"] = {"x.bms"};
                       c.Presets["A"] = {"y.bms", "z.bms"};
                     }).ok());
       }},
      {"bot settings",
       [] { ASSERT_TRUE(updateConf([](Config& c) { c.Bot.Welcome = true; }).ok()); }},
      {"heartbeat: DLL installed",
       [this] { testing::WriteTestFile(dir_.Sub("jo/dinput8.dll"), "MZ" + utf16Bytes("NovaHQ")); },
       true},
      {"heartbeat: check result", [] { checkLatest(); }},
      {"messages: settings",
       [] {
         ASSERT_TRUE(updateConf([](Config& c) {
                       c.MsgEnabled = true;
                       c.MsgInterval = 0;
                       c.Messages = {"one", "two"};
                     }).ok());
       }},
      {"messages: round clock", [] { setLastRound(absl::FromUnixSeconds(1700000000)); }},
      {"messages: round due", [] { advanceRoundClock(MonotonicNow(), absl::Seconds(1)); }},
      {"messages: rights in admin.cfg",
       [this] {
         // admin.cfg is rewritten from outside with rights 7 for admin. The next change then
         // grants chat rights through the program itself.
         testing::WriteTestFile(dir_.Sub("jo/admin.cfg"),
                                std::string("admin\t") + kGamePassword + "\t7\r\n");
       },
       true},
      {"messages: rights granted by the program", [] { ASSERT_TRUE(setChatRights("admin").ok()); }},
      {"live state: refresh",
       [this] {
         Queue("refresh", Json::object());
         WaitIdle();
       }},
      {"live state: hosted", [] { setHostState(-1); }},
      {"live state: bot poll", [] { storeBotPoll({}, {}, "raw", 42); }},
      {"live state: reset", [] { resetLiveState(0); }},
      {"job info: queued",
       [this] {
         // Holding the worker keeps the queued cycle current and the refresh waiting, until
         // Eventually sees a current job.
         HoldWorkerForTesting(true);
         Queue("cycle", Json::object());
         Queue("refresh", Json::object());
         ASSERT_TRUE(Eventually([] { return !jobInfo().Current.empty(); }));
       }},
      {"job info: progress", [] { setFillProgress(3, 7); }},
      {"job info: done",
       [] {
         // Releases the worker and waits up to two minutes for both jobs to finish.
         HoldWorkerForTesting(false);
         ASSERT_TRUE(WaitForIdleForTesting(absl::Seconds(120)));
       }},
      {"chat: lines",
       [] {
         setChatLines({"a: hi", "b: <b>"});
       }},
      {"chat: admin line", [] { appendChatLine("[Admin] hello"); }},
      {"chat: cleared", [] { clearChat(); }},
      {"bot state: poll", [] { botPoll(kGamePassword, getConf()); }},
      {"bot state: stats loaded",
       [this] {
         // Writes one player's stats to the stats file, then loads them into the bot state.
         testing::WriteTestFile(
             statsPath(), R"([{"name":"Zed","kills":9,"deaths":1,"visits":2,"last_seen":5}])");
         loadStats();
       }},
      {"autostart", [] { ASSERT_TRUE(setAutostart(true).ok()); }},
      {"game started",
       [this] {
         StartGame();
         WaitForWatcher();
       }},
      {"game stopped",
       [this] {
         StopGame();
         WaitForWatcher();
       }},
      {"setup undone",
       [] { ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = false; }).ok()); }},
      {"setup done", [] { ASSERT_TRUE(updateConf([](Config& c) { c.SetupDone = true; }).ok()); }},
  };
  WaitForWatcher();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.source);
    // Checked before each change. This poll also leaves every part kept, so the change has
    // something stale to replace.
    ASSERT_EQ(Kept(), Reference());  // the parts are kept now
    // Each change runs on its own thread and is joined before the next poll, so the cache must see
    // changes made outside the polling thread.
    std::thread(change.apply).join();
    if (change.outside) {
      EXPECT_TRUE(Eventually([this] { return Kept() == Reference(); }))
          << "differing: " << DifferingMembers();
    } else {
      EXPECT_EQ(Kept(), Reference()) << "differing: " << DifferingMembers();
    }
    // The logged-out document must match as well after each change.
    EXPECT_EQ(Kept(false), Reference(false));
  }
}

// While nothing changes, polls get the one kept document itself, not a copy.
TEST_F(StateDocumentTest, PollsWithNothingChangedShareTheKeptDocument) {
  WaitForWatcher();
  auto poll = [this] {
    Response w;
    stateEndpoint(StateRequest(), &w);
    // kept_body is the shared pointer to the kept document, so pointer equality means the very
    // same string was served.
    return w.kept_body;
  };
  // Two polls within one second (the messages part follows the clock's second).
  std::shared_ptr<const std::string> first;
  // Retried until two polls in a row fall within one second and share one pointer, since the
  // messages part changes with the clock's second.
  ASSERT_TRUE(Eventually([&] {
    first = poll();
    return first != nullptr && poll() == first;
  }));
  logf(LogKind::kInfo, "a change");
  const std::shared_ptr<const std::string> after = poll();
  ASSERT_NE(after, nullptr);
  // One log entry makes a new document, equal to the fresh one.
  EXPECT_NE(after, first);
  EXPECT_EQ(*after, Reference());
}

TEST_F(StateDocumentTest, StaysEqualWhileOtherThreadsChangeTheSources) {
  WaitForWatcher();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // One writer changes the log, chat, web port and hosted state in a loop. i % 3 - 1 cycles the
  // hosted state through -1, 0 and 1.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      logf(LogKind::kInfo, "entry %d", i);
      setChatLines({absl::StrCat("line ", i)});
      // A failed settings write does not matter here. Only agreement of the final document is
      // checked.
      updateConf([i](Config& c) { c.WebPort = 9000 + i % 100; }).IgnoreError();
      setHostState(i % 3 - 1);
    }
  });
  // Three reader threads poll the cached document nonstop, while the main thread polls twenty
  // times, 20 ms apart.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) Kept();
    });
  }
  for (int round = 0; round < 20; ++round) {
    absl::SleepFor(absl::Milliseconds(20));
    Kept();
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  // With all threads joined, the kept document must equal the fresh one.
  EXPECT_EQ(Kept(), Reference()) << "differing: " << DifferingMembers();
}

}  // namespace
}  // namespace dmk
