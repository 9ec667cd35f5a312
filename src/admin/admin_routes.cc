/*
 * Adds three routes, a POST for the console, a GET for weapons and a POST for presets, each
 * handler first passed through login.
 */
#include "admin/admin_routes.h"

#include "admin/console.h"
#include "admin/presets.h"
#include "admin/weapons.h"

namespace dmk {

void adminHandlers(RouteTable& table, const LoginWrapper& login) {
  table.Add("POST", "/api/console", login(consoleEndpoint));
  table.Add("GET", "/api/weapons", login(weaponsEndpoint));
  table.Add("POST", "/api/presets", login(presetsEndpoint));
}

}  // namespace dmk
