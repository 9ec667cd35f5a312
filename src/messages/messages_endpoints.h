// The Messages tab's two endpoints: POST /api/messages stores the repeated
// messages (switch, interval, texts) and POST /api/chatrights grants the
// configured Remote Admin user the chat right in admin.cfg.
#ifndef DMK_MESSAGES_MESSAGES_ENDPOINTS_H_
#define DMK_MESSAGES_MESSAGES_ENDPOINTS_H_

#include <functional>

#include "server/front_door.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

inline constexpr size_t kMaxMessages = 10;

void messagesEndpoint(const Request& r, Response* w, const session& s);
void chatRightsEndpoint(const Request& r, Response* w, const session& s);

// Registers both routes, each behind `login`.
void messagesHandlers(RouteTable& table, const std::function<HttpHandler(SessionHandler)>& login);

}  // namespace dmk

#endif  // DMK_MESSAGES_MESSAGES_ENDPOINTS_H_
