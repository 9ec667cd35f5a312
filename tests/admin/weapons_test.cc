/*
 * Tests the weapons endpoint with a clock owned by the fixture in place of the weapon cache's
 * clock, so cache expiry is decided by Advance and not by real time. The number of WEAPON LIST
 * commands the simulator received shows when the list was really fetched. Cases cover refusal
 * while the game is off, a 3-second cache that is also dropped after a weaponset job, a Remote
 * Admin error that keeps the old rows, and a reply with no weapon lines.
 */
#include "admin/weapons.h"

#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rat/parsers.h"
#include "rat/rat.h"
#include "testing/endpoint_call.h"
#include "testing/game_server_fixture.h"

namespace dmk {
namespace {

using ::testing::SizeIs;

class WeaponsTest : public testing::GameServerTest {
 protected:
  void SetUp() override {
    testing::GameServerTest::SetUp();
    // If the base setup failed fatally, the clock hook is not installed over a half-built fixture.
    if (HasFatalFailure()) return;
    // The hook reads now_ through Now(), which takes clock_mu_, the lock that guards it.
    SetWeaponClockForTesting([this] { return Now(); });
  }
  void TearDown() override {
    // The hook captures this, so it is removed before the fixture is torn down.
    SetWeaponClockForTesting(nullptr);
    testing::GameServerTest::TearDown();
  }

  absl::Time Now() {
    absl::MutexLock lock(&clock_mu_);
    return now_;
  }
  void Advance(absl::Duration d) {
    absl::MutexLock lock(&clock_mu_);
    now_ += d;
  }

  std::pair<int, Json> Get() {
    testing::Reply r = testing::CallEndpoint(weaponsEndpoint, "", "GET", testing::kGamePassword);
    return {r.status, r.body};
  }

  int Lists() { return CountReceived("WEAPON LIST"); }

  absl::Mutex clock_mu_;
  absl::Time now_ ABSL_GUARDED_BY(clock_mu_) = absl::FromUnixSeconds(1700000000);
};

TEST_F(WeaponsTest, RefusedWhileTheGameIsOff) {
  auto [status, reply] = Get();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply, (Json{{"error", "Joint Operations is not running."}}));
  EXPECT_EQ(Lists(), 0);
}

TEST_F(WeaponsTest, CachedForThreeSecondsAndAfterAWeaponRule) {
  StartGame();
  auto [status, reply] = Get();
  ASSERT_EQ(status, 200);
  Json rows = Json::array();
  // The expected rows come from parsing the same simulator reply the endpoint parsed, so the test
  // does not hard-code the whole table.
  for (const Weapon& weapon : parseWeapons(sim_->Execute("WEAPON LIST"))) rows.push_back(weapon);
  ASSERT_THAT(rows, SizeIs(::testing::Gt(3u)));
  EXPECT_EQ(reply["weapons"], rows);
  EXPECT_EQ(reply["weapons"][1], (Json{{"index", 2}, {"name", "M4 Carbine"}, {"state", "ALWAYS"}}));
  EXPECT_EQ(reply["raw"], sim_->Execute("WEAPON LIST"));
  EXPECT_EQ(Lists(), 1);

  // 2999 ms after the fetch the cached reply is returned unchanged; at exactly 3000 ms the list is
  // read again.
  Advance(absl::Milliseconds(2999));
  EXPECT_EQ(Get().second, reply);
  EXPECT_EQ(Lists(), 1);
  Advance(absl::Milliseconds(1));
  EXPECT_EQ(Get().first, 200);
  EXPECT_EQ(Lists(), 2);

  // A weapon rule changed by a job makes the next request read the list again.
  Queue("weaponset", Json{{"index", 2}, {"value", "never"}, {"label", "M4"}});
  // WaitIdle makes the queued job finish before the next request, so the weapon rule really
  // changed first.
  WaitIdle();
  std::tie(status, reply) = Get();
  EXPECT_EQ(Lists(), 3);
  EXPECT_EQ(reply["weapons"][1]["state"], "NEVER");
  // The fresh list is cached again: a repeat request adds no WEAPON LIST.
  EXPECT_EQ(Get().second, reply);
  EXPECT_EQ(Lists(), 3);
}

TEST_F(WeaponsTest, RemoteAdminErrorKeepsTheCache) {
  StartGame();
  const Json first = Get().second;
  // Five seconds makes the cache stale, so the next request fetches again and the simulated map
  // change makes that fetch fail with 502.
  Advance(absl::Seconds(5));
  sim_->SetMapChanging(true);
  auto [status, reply] = Get();
  EXPECT_EQ(status, 502);
  EXPECT_EQ(reply, (Json{{"error", "the server is changing map; try again in a moment"}}));
  sim_->SetMapChanging(false);
  // Still stale, so fetched again; the old rows were kept meanwhile.
  EXPECT_EQ(Get().second, first);
  EXPECT_EQ(Lists(), 2);
}

TEST_F(WeaponsTest, ReplyWithoutWeaponLines) {
  StartGame();
  // Open the connection first, so the scripted replies meet the guard and the list.
  ASSERT_TRUE(rat(testing::kGamePassword, {"MISSION LIST"}).ok());
  sim_->ScriptRawReply(ratsim::Frame("Current State = PLAYING"));
  sim_->ScriptRawReply(ratsim::Frame("ERROR - weapons are locked"));
  auto [status, reply] = Get();
  EXPECT_EQ(status, 200);
  // With no parsable weapon line the rows are an empty array, and the raw text passes the error
  // reply through.
  EXPECT_EQ(reply["weapons"], Json::array());
  EXPECT_EQ(reply["raw"], "ERROR - weapons are locked");
}

}  // namespace
}  // namespace dmk
