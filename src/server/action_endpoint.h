// POST /api/action: the way every admin action of the page enters the job
// queue. The arguments are checked and cleaned, the game must run (except to
// start or stop it), and the job is queued; the reply does not wait for it.
#ifndef DMK_SERVER_ACTION_ENDPOINT_H_
#define DMK_SERVER_ACTION_ENDPOINT_H_

#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

// Body {"action": name, "args": {...}}. 200 {"ok": true} once queued; 400
// "Invalid request" or the validation error; 409 when the game is not running.
void actionEndpoint(const Request& r, Response* w, const session& s);

}  // namespace dmk

#endif  // DMK_SERVER_ACTION_ENDPOINT_H_
