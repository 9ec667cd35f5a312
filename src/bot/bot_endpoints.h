// The bot's two requests: POST /api/bot checks, corrects and stores the bot
// settings; POST /api/bot/resetstats empties the player statistics.
#ifndef DMK_BOT_BOT_ENDPOINTS_H_
#define DMK_BOT_BOT_ENDPOINTS_H_

#include <functional>

#include "server/front_door.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

// Registers both routes, each behind `login`.
void botHandlers(RouteTable& table, const std::function<HttpHandler(SessionHandler)>& login);

void botSettingsEndpoint(const Request& r, Response* w, const session&);
void resetStatsEndpoint(const Request& r, Response* w, const session&);

}  // namespace dmk

#endif  // DMK_BOT_BOT_ENDPOINTS_H_
