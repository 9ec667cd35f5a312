// GET /api/state: the one document the page polls. Without a session it says
// only which screen to show; with one it carries the live state, the queue,
// the activity log, chat and the program's own settings.
#ifndef DMK_SERVER_STATE_ENDPOINT_H_
#define DMK_SERVER_STATE_ENDPOINT_H_

#include "config/json_util.h"
#include "server/http_types.h"

namespace dmk {

void stateEndpoint(const Request& r, Response* w);

// The live-state record as the page reads it; empty lists and dictionaries
// come out as null.
struct GameState;
Json GameStateJson(const GameState& s);

}  // namespace dmk

#endif  // DMK_SERVER_STATE_ENDPOINT_H_
