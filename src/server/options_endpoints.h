// The Game settings and Settings tabs' endpoints: reading and saving the
// game's option files (GET and POST /api/options, refused while the game
// runs), asking for a fresh heartbeat release check, switching autostart,
// and ending the program (POST /api/quit).
#ifndef DMK_SERVER_OPTIONS_ENDPOINTS_H_
#define DMK_SERVER_OPTIONS_ENDPOINTS_H_

#include <functional>

#include "server/front_door.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

void optionsEndpoint(const Request& r, Response* w, const session& s);
void saveOptionsEndpoint(const Request& r, Response* w, const session& s);
void heartbeatCheckEndpoint(const Request& r, Response* w, const session& s);
void autostartEndpoint(const Request& r, Response* w, const session& s);
void quitEndpoint(const Request& r, Response* w, const session& s);

// Registers the five routes, each behind `login`.
void optionsHandlers(RouteTable& table, const std::function<HttpHandler(SessionHandler)>& login);

}  // namespace dmk

#endif  // DMK_SERVER_OPTIONS_ENDPOINTS_H_
