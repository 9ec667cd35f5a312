// Browser sessions: the session table (token to the Remote Admin password the
// user logged in with), the `dmk` cookie, the login lock-out, and the wrappers
// that endpoint handlers behind a login use.
#ifndef DMK_SERVER_SESSION_H_
#define DMK_SERVER_SESSION_H_

#include <functional>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "server/http_types.h"

namespace dmk {

struct session {
  std::string pw;  // the Remote Admin password, exactly as sent at login
  absl::Time seen;
};

// 32 secure random bytes as base64url without padding (43 characters).
std::string token();

// The caller's session from the first `dmk` cookie, refreshing its last use;
// nothing when absent or idle for more than 12 hours (then it is removed).
std::optional<session> getSession(const Request& r);

// True when some session was used within `window` (the auto-refresher asks).
bool anySessionSeenWithin(absl::Duration window);

// A handler that needs a logged-in caller.
using SessionHandler = std::function<void(const Request&, Response*, const session&)>;

// Calls `endpoint` with the caller's session, or answers 401 "Not logged in".
HttpHandler requireLogin(SessionHandler endpoint);

// True when a setup endpoint may proceed; otherwise it has already answered
// (401 after setup without a session, 403 before setup from another machine).
bool setupGate(Response* w, const Request& r);

// POST /api/login and POST /api/logout.
void loginEndpoint(const Request& r, Response* w);
void logoutEndpoint(const Request& r, Response* w, const session& s);

// Empties the session table and the failure lists. For tests only.
void ResetSessionsForTesting();
// The number of addresses in the failure table. For tests only.
size_t LoginFailureEntriesForTesting();
// Adds a session for `pw` and returns its token. For tests only.
std::string AddSessionForTesting(const std::string& pw);
// Replaces the clock of the session table and the wrong-password delay. For
// tests only; null restores the real clock.
void SetSessionClockForTesting(std::function<absl::Time()> now);
void SetLoginDelayForTesting(absl::Duration delay);

}  // namespace dmk

#endif  // DMK_SERVER_SESSION_H_
