// Registers the console, weapons and presets endpoints in the route table,
// each behind the login wrapper it is given.
#ifndef DMK_ADMIN_ADMIN_ROUTES_H_
#define DMK_ADMIN_ADMIN_ROUTES_H_

#include "server/front_door.h"
#include "server/session.h"

namespace dmk {

// Adds POST /api/console, GET /api/weapons and POST /api/presets.
void adminHandlers(RouteTable& table, const LoginWrapper& login);

}  // namespace dmk

#endif  // DMK_ADMIN_ADMIN_ROUTES_H_
