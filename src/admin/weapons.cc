/*
 * Serves the game server's weapon list from a process-wide cache. A request first needs a running
 * game; when the cache is empty or older than kWeaponCacheAge, it sends one WEAPON LIST, parses
 * the reply outside the lock and stores the rows, the raw text and the fetch time. The reply is
 * then built from the cache under the lock. The stale check and the store take the lock
 * separately, so two stale requests at once can both ask Remote Admin, and the later store wins.
 */
#include "admin/weapons.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "rat/parsers.h"
#include "rat/rat.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

// Example: with a fetch at 10 s, a request at 12.9 s is served from the cache and one at 13 s
// fetches again, because the check uses >=.
constexpr absl::Duration kWeaponCacheAge = absl::Seconds(3);

// The last successful WEAPON LIST, under the weapon-cache lock. The lock is
// never held during a Remote Admin call.
struct WeaponCache {
  absl::Mutex mu;
  std::optional<absl::Time> fetched ABSL_GUARDED_BY(mu);
  std::string raw ABSL_GUARDED_BY(mu);
  std::vector<Weapon> rows ABSL_GUARDED_BY(mu);
  // Empty by default; Now() then reads MonotonicNow(), so changes to wall time do not age the
  // cache.
  std::function<absl::Time()> clock ABSL_GUARDED_BY(mu);

  absl::Time Now() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return clock ? clock() : MonotonicNow();
  }
};

WeaponCache& cache() {
  // Allocated once and never deleted, so the cache outlives every thread that may still use it at
  // exit.
  static WeaponCache* c = new WeaponCache;
  return *c;
}

}  // namespace

void weaponsEndpoint(const Request&, Response* w, const session& s) {
  // Checked before the cache, so cached rows are never served while the game is down.
  if (joPIDs().empty()) {
    fail(w, 409, "Joint Operations is not running.");
    return;
  }
  WeaponCache& c = cache();
  bool stale = true;
  {
    absl::MutexLock lock(&c.mu);
    stale = !c.fetched.has_value() || c.Now() - *c.fetched >= kWeaponCacheAge;
  }
  if (stale) {
    absl::StatusOr<std::vector<std::string>> replies = rat(s.pw, {"WEAPON LIST"});
    if (!replies.ok()) {
      fail(w, 502, std::string(replies.status().message()));
      return;
    }
    if (replies->size() != 1) {
      fail(w, 502, "Remote Admin returned the wrong number of replies");
      return;
    }
    std::vector<Weapon> rows = parseWeapons((*replies)[0]);
    absl::MutexLock lock(&c.mu);
    // The age counts from when the reply arrived, not from when the request began.
    c.fetched = c.Now();
    c.raw = (*replies)[0];
    c.rows = std::move(rows);
  }
  Json reply = Json::object();
  {
    // Rows and raw text are read under one lock so they belong to the same fetch; another request
    // may have stored newer ones since this request's store, and those are the ones sent.
    absl::MutexLock lock(&c.mu);
    reply["weapons"] = Json::array();
    for (const Weapon& weapon : c.rows) reply["weapons"].push_back(weapon);
    reply["raw"] = c.raw;
  }
  writeJSON(w, 200, reply);
}

void resetWeaponCache() {
  WeaponCache& c = cache();
  absl::MutexLock lock(&c.mu);
  // Only the time is cleared. If the next fetch fails, the caller gets a 502, not the old rows.
  c.fetched.reset();
}

void SetWeaponClockForTesting(std::function<absl::Time()> now) {
  WeaponCache& c = cache();
  absl::MutexLock lock(&c.mu);
  c.clock = std::move(now);
  c.fetched.reset();
  c.raw.clear();
  c.rows.clear();
}

}  // namespace dmk
