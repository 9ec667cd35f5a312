// GET /api/state: the one document the page polls. Without a session it says
// only which screen to show; with one it carries the live state, the queue,
// the activity log, chat and the program's own settings.
//
// Every open page asks for it every 2 seconds, so a request mostly joins kept
// bytes: each member of the full document is kept serialised with the change
// counters of its sources and built again only when one of them moved
// (state_cache.h), and the joined document is kept too and sent without a
// copy while no part moved. Per request are only the session, `local`,
// `setup_done`, `running` (from the game watcher, at most a second old) and
// the autostart answer. What lies outside the program without a change counter
// is at most a second old: the LAN address and the stats of dinput8.dll and
// admin.cfg (the program's own writes to them show at once).
#ifndef DMK_SERVER_STATE_ENDPOINT_H_
#define DMK_SERVER_STATE_ENDPOINT_H_

#include <functional>
#include <string>
#include <vector>

#include "config/json_util.h"
#include "server/http_types.h"

namespace dmk {

void stateEndpoint(const Request& r, Response* w);

// The live-state record as the page reads it; empty lists and dictionaries
// come out as null.
struct GameState;
Json GameStateJson(const GameState& s);

// Test hooks.
//
// The document built afresh from every source, with nothing kept: the
// reference the kept document must equal byte for byte.
void stateEndpointUncachedForTesting(const Request& r, Response* w);

// One member of the full document with its two builders, each giving the
// member's JSON text: built afresh, and as a request gets it.
struct StateMemberForTesting {
  std::string name;
  std::function<std::string()> uncached;
  std::function<std::string()> kept;
};
// The members that do not depend on the request, in document order.
std::vector<StateMemberForTesting> StateMembersForTesting();

}  // namespace dmk

#endif  // DMK_SERVER_STATE_ENDPOINT_H_
