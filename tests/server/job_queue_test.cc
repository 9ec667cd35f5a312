/*
 * Tests the server's job queue against a simulated game server: action labels, what a refresh
 * stores, how failed refreshes are logged, queue order and refresh de-duplication, fill progress,
 * the auto-refresher's timing, and a flood of a bounded queue from several threads. Every test
 * starts from the GameServerTest fixture, which supplies the simulator sim_, the enqueue and Queue
 * helpers and WaitIdle. The usual pattern is to hold the worker with HoldWorkerForTesting so one
 * job stays current and the rest wait. The test then inspects jobInfo, releases the worker, waits
 * for idle and checks the log texts and the commands the simulator received.
 */
#include "server/job_queue.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/game_server_fixture.h"
#include "testing/child_process.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class JobQueueTest : public testing::GameServerTest {};

// actionLabel matches names case-sensitively, so "Refresh" gets no label, and it gives an empty
// string for any name it does not know.
TEST_F(JobQueueTest, LabelsOfTheActions) {
  EXPECT_EQ(actionLabel("refresh"), "Refreshing status");
  EXPECT_EQ(actionLabel("chatround"), "Repeated messages");
  EXPECT_EQ(actionLabel("weaponset"), "Set weapon");
  EXPECT_EQ(actionLabel("Refresh"), "");
  EXPECT_EQ(actionLabel("dance"), "");
}

TEST_F(JobQueueTest, RefreshFillsTheLiveStateAndTheChat) {
  // The game must run for the refresh to reach the simulator; after a good refresh hostedValue is
  // 1.
  StartGame();
  ASSERT_GT(sim_->AddPlayer("Bravo Two", 1), 0);
  enqueue("refresh", testing::kGamePassword, Json::object());
  WaitIdle();
  const GameState st = gameState();
  EXPECT_THAT(st.Missions, SizeIs(5));
  EXPECT_TRUE(st.Missions[0].Current);
  ASSERT_THAT(st.Players, SizeIs(1));
  EXPECT_EQ(st.Players[0].Name, "Bravo Two");
  EXPECT_THAT(st.PlayersRaw, HasSubstr("Bravo Two"));
  EXPECT_FALSE(st.Settings.empty());
  EXPECT_EQ(st.GameStateWord, "PLAYING");
  EXPECT_GT(st.Updated, 1600000000);
  EXPECT_EQ(hostedValue(), 1);
  // The stored chat lines are exactly the simulator's, fetched with one CHAT GET.
  EXPECT_EQ(chatLines(), sim_->ChatLines());
  EXPECT_THAT(chatLines(), SizeIs(3));
  EXPECT_THAT(LogTexts(), IsEmpty());  // a successful refresh logs nothing
  EXPECT_EQ(CountReceived("CHAT GET"), 1);
}

// A fixture that differs only in the rights value; under it a refresh sends no CHAT GET, as the
// test below shows.
class NoChatRightsTest : public testing::GameServerTest {
 protected:
  std::string Rights() const override { return "7F"; }
};

TEST_F(NoChatRightsTest, RefreshLeavesTheChatLinesAlone) {
  StartGame();
  // Seeding a chat line first shows that a refresh without the chat request leaves the earlier
  // lines untouched.
  setChatLines({"from an earlier poll"});
  enqueue("refresh", testing::kGamePassword, Json::object());
  WaitIdle();
  EXPECT_EQ(hostedValue(), 1);
  EXPECT_EQ(CountReceived("CHAT GET"), 0);
  EXPECT_THAT(chatLines(), ElementsAre("from an earlier poll"));
}

TEST_F(JobQueueTest, FailedRefreshesAreLoggedByWhoAskedAndKeepTheState) {
  StartGame();
  // A first good refresh stores five missions, which every failing case below must leave in place.
  enqueue("refresh", testing::kGamePassword, Json::object());
  WaitIdle();
  ASSERT_THAT(gameState().Missions, SizeIs(5));
  // Kept so the cases that do not use kNoAnswer can point RATPort back at the simulator after a
  // kNoAnswer case moved it.
  const int sim_port = getConf().RATPort;

  enum Cause { kMapChange, kRefused, kNoAnswer };
  const std::string refused =
      "err Refreshing status failed: Remote Admin refused the login: wrong user or password, "
      "this PC's address is not allowed in admin.cfg, or the map is changing";
  // automatic means the refresh carries {"auto": true}, and running means the game process is up.
  // In the rows, an automatic refresh logs nothing on failure. hosted stays 1 only for a map
  // change, whether or not the game runs, and is -1 for a refused login or no answer.
  struct Case {
    Cause cause;
    bool automatic;
    bool running;
    std::vector<std::string> log;
    int hosted;
  } cases[] = {
      // A map change keeps the hosted value and is logged as itself.
      {kMapChange,
       false,
       true,
       {"err Refreshing status failed: the server is changing map; try again in a moment"},
       1},
      {kMapChange, true, true, {}, 1},
      {kMapChange, true, false, {}, 1},
      {kMapChange,
       false,
       false,
       {"err Refreshing status failed: the server is changing map; try again in a moment"},
       1},
      // A refused login is logged with its own text.
      {kRefused, false, true, {refused}, -1},
      {kRefused, true, true, {}, -1},
      // Only a server that does not answer is "not hosted yet".
      {kNoAnswer,
       false,
       true,
       {"info Not hosted yet: Remote Admin does not answer. Host the server in the game window "
        "first"},
       -1},
      {kNoAnswer, true, true, {}, -1},
  };
  // Each pass resets the simulator flags, the log and the host state, so only that case's outcome
  // is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(
        absl::StrCat("cause ", c.cause, ", automatic ", c.automatic, ", running ", c.running));
    sim_->SetMapChanging(c.cause == kMapChange);
    sim_->SetRefuseLogins(c.cause == kRefused);
    // The map-change cases run on the connection logged in above (the
    // simulator refuses new logins while the map changes); the others log in
    // afresh.
    if (c.cause != kMapChange) sharedRat().close();
    ASSERT_TRUE(updateConf([&](Config& conf) {
                  // FreePort gives a port nothing listens on, which is how kNoAnswer is made.
                  conf.RATPort = c.cause == kNoAnswer ? testing::FreePort() : sim_port;
                }).ok());
    ClearLogForTesting();
    // Starting each case at 1 makes a kept value (map change) and a changed one (-1) both visible.
    setHostState(1);
    // A negative game_pid_ marks that an earlier not-running case stopped the game, so it is
    // started again.
    if (c.running && game_pid_ < 0) StartGame();
    if (!c.running) StopGame();
    enqueue("refresh", testing::kGamePassword, c.automatic ? Json{{"auto", true}} : Json::object());
    WaitIdle();
    EXPECT_EQ(LogTexts(), c.log);
    EXPECT_EQ(hostedValue(), c.hosted);
    EXPECT_THAT(gameState().Missions, SizeIs(5));  // the last good state stays
  }
}

TEST_F(JobQueueTest, QueuedListsWaitingJobsInOrderAndDropsASecondRefresh) {
  StartGame();
  const int alpha = sim_->AddPlayer("Alpha", 1);
  const int bravo = sim_->AddPlayer("Bravo", 2);
  HoldWorkerForTesting(true);
  Queue("punt", Json{{"index", alpha}, {"label", "Alpha"}});
  Queue("ban", Json{{"index", bravo}, {"label", "Bravo"}});
  // Held, the worker still takes the first job as Current ("punt" shows as "Kick player"), while
  // "ban" waits in Queued.
  ASSERT_TRUE(Eventually([] { return jobInfo().Current == "Kick player"; }));
  JobInfo info = jobInfo();
  EXPECT_THAT(info.Queued, ElementsAre("Ban player"));
  // A kick reports no progress.
  EXPECT_FALSE(info.Progress.has_value());

  // The second refresh is dropped because one already waits, so Queued gains only one "Refreshing
  // status".
  enqueue("refresh", testing::kGamePassword, Json::object());
  enqueue("refresh", testing::kGamePassword, Json::object());
  EXPECT_THAT(jobInfo().Queued, ElementsAre("Ban player", "Refreshing status"));

  HoldWorkerForTesting(false);
  WaitIdle();
  info = jobInfo();
  EXPECT_EQ(info.Current, "");
  EXPECT_THAT(info.Queued, IsEmpty());
  // The actions reach the simulator in the order they were queued.
  EXPECT_THAT(ActionCommands(),
              ElementsAre(absl::StrCat("PLAYER PUNT ", alpha), absl::StrCat("PLAYER BAN ", bravo)));
  EXPECT_THAT(LogTexts(), ElementsAre("ok Kicked: Alpha (OK - Alpha was kicked from the server)",
                                      "ok Banned: Bravo (OK - Bravo was banned from the server)"));
  // One refresh after each player action and the one queued refresh.
  EXPECT_EQ(CountReceived("MISSION LIST"), 3);
}

// A refresh is dropped also when one is current rather than queued, and also when it is automatic.
TEST_F(JobQueueTest, RefreshIsDroppedWhileOneRuns) {
  StartGame();
  HoldWorkerForTesting(true);
  enqueue("refresh", testing::kGamePassword, Json::object());
  ASSERT_TRUE(Eventually([] { return jobInfo().Current == "Refreshing status"; }));
  enqueue("refresh", testing::kGamePassword, Json{{"auto", true}});
  EXPECT_THAT(jobInfo().Queued, IsEmpty());
  HoldWorkerForTesting(false);
  WaitIdle();
  EXPECT_EQ(CountReceived("MISSION LIST"), 1);
}

TEST_F(JobQueueTest, FailedActionIsLoggedWithItsLabel) {
  StartGame();
  // The simulator refuses new logins during a map change, so the connection must exist before
  // SetMapChanging.
  enqueue("refresh", testing::kGamePassword, Json::object());  // logs in before the change
  WaitIdle();
  sim_->SetMapChanging(true);
  Queue("cycle", Json::object());
  WaitIdle();
  // The failure text is prefixed by the action's label, "Next map" for "cycle".
  EXPECT_THAT(
      LogTexts(),
      ElementsAre("err Next map failed: the server is changing map; try again in a moment"));
}

// The auto-refresher, driven through its tick with chosen times.
class AutoRefreshTest : public testing::GameServerTest {
 protected:
  // Runs one tick and lets the worker finish whatever it queued; true when a
  // refresh was queued (the simulator saw a new MISSION LIST or login try).
  bool Tick(absl::Duration since_start) {
    // Login failures count too, so a refresh that fails at the login still shows as queued.
    const int before = CountReceived("MISSION LIST") + sim_->LoginFailures();
    // Ticks take t0_ plus a chosen offset, so interval tests pick the clock instead of sleeping.
    autoRefreshTick(t0_ + absl::ToChronoNanoseconds(since_start));
    EXPECT_TRUE(WaitForIdleForTesting(absl::Seconds(120)));
    return CountReceived("MISSION LIST") + sim_->LoginFailures() > before;
  }

  // Fixed when the fixture is built; every Tick offset is measured from it.
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(AutoRefreshTest, NothingBeforeTheFirstLogin) {
  StartGame();
  // A page session exists, but with no last login password the tick queues nothing and hostedValue
  // stays 0.
  AddSessionForTesting(testing::kGamePassword);
  EXPECT_FALSE(Tick(absl::ZeroDuration()));
  EXPECT_EQ(hostedValue(), 0);
}

TEST_F(AutoRefreshTest, IntervalFollowsTheHostedValue) {
  StartGame();
  AddSessionForTesting(testing::kGamePassword);
  setLastLoginPassword(testing::kGamePassword);
  EXPECT_TRUE(Tick(absl::ZeroDuration()));
  EXPECT_EQ(hostedValue(), 1);
  EXPECT_THAT(LogTexts(), IsEmpty());
  // Hosted: every 60 seconds.
  EXPECT_FALSE(Tick(absl::Seconds(55)));
  EXPECT_TRUE(Tick(absl::Seconds(60)));
  // Not answering: every 15 seconds, silently.
  setLastLoginPassword("not the password");
  // At 120, 60 seconds after the last refresh, one is queued; its login fails, so hosted becomes
  // -1.
  EXPECT_TRUE(Tick(absl::Seconds(120)));
  EXPECT_EQ(hostedValue(), -1);
  // 130 is only 10 seconds after the refresh at 120, under the 15-second interval; 135 reaches it.
  // Automatic failures log nothing.
  EXPECT_FALSE(Tick(absl::Seconds(130)));
  EXPECT_TRUE(Tick(absl::Seconds(135)));
  EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(AutoRefreshTest, NoRefreshWithoutAPageOrWhileBusy) {
  StartGame();
  setLastLoginPassword(testing::kGamePassword);
  // Without any session the tick queues nothing even though a login password is set.
  EXPECT_FALSE(Tick(absl::ZeroDuration()));  // nobody has the page open
  AddSessionForTesting(testing::kGamePassword);
  HoldWorkerForTesting(true);
  Queue("cycle", Json::object());
  ASSERT_TRUE(Eventually([] { return jobInfo().Current == "Next map"; }));
  // With a job current the tick queues no refresh.
  autoRefreshTick(t0_ + std::chrono::seconds(20));
  EXPECT_THAT(jobInfo().Queued, IsEmpty());
  HoldWorkerForTesting(false);
  WaitIdle();
  // Once the worker is free, a tick queues a refresh again.
  EXPECT_TRUE(Tick(absl::Seconds(40)));
}

TEST_F(AutoRefreshTest, HostedDropsToZeroWhenTheGameIsGone) {
  StartGame();
  AddSessionForTesting(testing::kGamePassword);
  setLastLoginPassword(testing::kGamePassword);
  EXPECT_TRUE(Tick(absl::ZeroDuration()));
  ASSERT_EQ(hostedValue(), 1);
  StopGame();
  // At 59 seconds the interval since the refresh at 0 has not passed, so nothing changes.
  EXPECT_FALSE(Tick(absl::Seconds(59)));
  EXPECT_EQ(hostedValue(), 1);  // the interval has not passed yet
  // At 60 the game is gone: no MISSION LIST or login try is sent, yet hostedValue drops to 0.
  EXPECT_FALSE(Tick(absl::Seconds(60)));
  EXPECT_EQ(hostedValue(), 0);
}

TEST_F(JobQueueTest, FillShowsProgressWhileItRuns) {
  StartGame();
  // Thirteen standard maps with the first five skipped leave a rotation of 8, the total the
  // progress must report.
  std::vector<std::string> maps = ratsim::World::StandardMaps(13);
  ASSERT_TRUE(updateConf([&](Config& c) { c.Rotation.assign(maps.begin() + 5, maps.end()); }).ok());
  // The reply delay makes the fill slow enough for the polling below to see intermediate progress.
  sim_->SetReplyDelay(absl::Milliseconds(50));
  Queue("fill", Json{{"shuffle", false}});
  std::vector<int64_t> done_seen;
  ASSERT_TRUE(Eventually([&] {
    JobInfo info = jobInfo();
    if (info.Progress.has_value()) {
      EXPECT_EQ(info.Progress->at("total"), 8);
      // Only changes of "done" are recorded, so done_seen must be non-decreasing and end at 8.
      if (done_seen.empty() || done_seen.back() != info.Progress->at("done")) {
        done_seen.push_back(info.Progress->at("done"));
      }
    }
    return info.Current.empty() && info.Queued.empty();
  }));
  ASSERT_FALSE(done_seen.empty());
  EXPECT_TRUE(std::is_sorted(done_seen.begin(), done_seen.end()));
  EXPECT_EQ(done_seen.back(), 8);
  // The progress is cleared once the fill ends.
  EXPECT_FALSE(jobInfo().Progress.has_value());
  EXPECT_THAT(LogTexts(), ElementsAre("ok Rotation filled: 8 of 8 maps added"));
}

// Floods the queue past its 50 places from several threads while the state is
// read all the time and a fill (whose progress takes the queue lock) runs.
class JobQueueConcurrencyTest : public testing::GameServerTest {};

TEST_F(JobQueueConcurrencyTest, FloodWhileStatePolledAndFillRuns) {
  StartGame();
  // 25 maps minus the first five give the 20 MISSION ADD commands counted at the end.
  std::vector<std::string> maps = ratsim::World::StandardMaps(25);
  ASSERT_TRUE(updateConf([&](Config& c) { c.Rotation.assign(maps.begin() + 5, maps.end()); }).ok());
  HoldWorkerForTesting(true);
  Queue("fill", Json{{"shuffle", true}});
  ASSERT_TRUE(Eventually([] { return jobInfo().Current == "Fill rotation"; }));

  // Four threads of 20 "set" jobs each make 80 jobs.
  const std::vector<std::string> keys = {"KillLimit", "MaxPing", "MinPing", "StartDelay"};
  constexpr int kPerThread = 20;
  std::atomic<bool> polling{true};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (polling.load()) {
      const JobInfo info = jobInfo();
      // The poller checks that the queue never holds more than kQueueCapacity while it reads every
      // state getter.
      EXPECT_LE(info.Queued.size(), kQueueCapacity);
      (void)gameState();
      (void)hostedValue();
      (void)chatLines();
      polls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  // Whatever happens below, the threads are let go and joined.
  absl::Cleanup join_all = [&] {
    HoldWorkerForTesting(false);
    for (std::thread& t : producers) {
      if (t.joinable()) t.join();
    }
    // The poller stops only after the producers end, so it reads state for the whole flood.
    polling = false;
    if (poller.joinable()) poller.join();
  };
  std::atomic<int> producers_done{0};
  for (const std::string& key : keys) {
    producers.emplace_back([this, key, &producers_done] {
      for (int i = 0; i < kPerThread; ++i) {
        Queue("set", Json{{"key", key}, {"value", absl::StrCat(i)}});
      }
      producers_done.fetch_add(1);
    });
  }
  // 80 jobs for 50 places: once the queue is full every producer with jobs
  // left waits for room, and the readers still get in.
  ASSERT_TRUE(Eventually([&] {
    return jobInfo().Queued.size() == kQueueCapacity &&
           EnqueuersWaitingForTesting() + producers_done.load() == static_cast<int>(keys.size());
  }));
  EXPECT_GE(EnqueuersWaitingForTesting(), 1);
  EXPECT_THAT(jobInfo().Queued, SizeIs(kQueueCapacity));
  const int polls_before = polls.load();
  // The poll count must still rise while enqueuers block, so readers are not locked out.
  ASSERT_TRUE(Eventually([&] { return polls.load() > polls_before; }));

  HoldWorkerForTesting(false);
  for (std::thread& t : producers) t.join();
  WaitIdle();
  // Running the cleanup here joins every thread before the checks; the cleanup is moved because
  // Invoke consumes it.
  std::move(join_all).Invoke();

  // Every job ran once, each thread's jobs in the order it queued them.
  for (const std::string& key : keys) {
    std::vector<std::string> sent;
    // The SET commands for one key must arrive as 0 to 19 in order, each once.
    for (const std::string& c : sim_->ReceivedTexts()) {
      if (absl::StartsWith(c, "SET " + key + " ")) sent.push_back(c);
    }
    std::vector<std::string> want;
    for (int i = 0; i < kPerThread; ++i) want.push_back(absl::StrCat("SET ", key, " ", i));
    EXPECT_EQ(sent, want) << key;
  }
  int adds = 0;
  for (const std::string& c : ActionCommands()) adds += absl::StartsWith(c, "MISSION ADD ");
  EXPECT_EQ(adds, 20);
  std::vector<std::string> log = LogTexts();
  ASSERT_FALSE(log.empty());
  // One log line for the fill plus one for each of the 80 settings gives 81.
  EXPECT_EQ(log.size(), 81u);  // the fill and the 80 settings
  EXPECT_FALSE(jobInfo().Progress.has_value());
}

}  // namespace
}  // namespace dmk
