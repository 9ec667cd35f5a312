// POST /api/console: one free Remote Admin command typed on the Console tab,
// sent at once on the shared connection (not through the job queue), with
// its reply returned to the page.
#ifndef DMK_ADMIN_CONSOLE_H_
#define DMK_ADMIN_CONSOLE_H_

#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

// Body {"cmd": text}. 200 {"answer": text}; 400 for bad input or the
// connection commands QUIT, OPEN and CLOSE; 409 when the game is not running;
// 502 with the Remote Admin error.
void consoleEndpoint(const Request& r, Response* w, const session& s);

}  // namespace dmk

#endif  // DMK_ADMIN_CONSOLE_H_
