// GET /api/weapons: the game server's weapon list with the rule of each
// weapon, read live through Remote Admin and cached for 3 seconds so that a
// page that asks repeatedly costs one WEAPON LIST.
#ifndef DMK_ADMIN_WEAPONS_H_
#define DMK_ADMIN_WEAPONS_H_

#include <functional>

#include "absl/time/time.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

// 200 {"weapons": [...], "raw": text}; 409 when the game is not running; 502
// with the Remote Admin error.
void weaponsEndpoint(const Request& r, Response* w, const session& s);

// Makes the next weapon request fetch the list again (after a weapon rule
// changed). The cached rows stay until then.
void resetWeaponCache();

// Replaces the clock the cache ages by; null restores the real clock. Also
// empties the cache. For tests only.
void SetWeaponClockForTesting(std::function<absl::Time()> now);

}  // namespace dmk

#endif  // DMK_ADMIN_WEAPONS_H_
