/*
 * Parses and validates an action body, refuses actions that need the game when no game process is
 * found, and queues the job under the session's password. The reply is sent before the job runs.
 */
#include "server/action_endpoint.h"

#include <string>

#include "absl/status/statusor.h"
#include "config/config.h"
#include "platform_linux/game_process.h"
#include "server/actions.h"
#include "server/job_queue.h"
#include "server/json_reply.h"

namespace dmk {

void actionEndpoint(const Request& r, Response* w, const session& s) {
  std::string action;
  Json args;
  if (!readBody(r, JsonFields().Text("action", &action).Raw("args", &args)).ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  // A null args value is treated as no arguments; any other non-object value is rejected.
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    fail(w, 400, "Invalid request");
    return;
  }
  absl::StatusOr<Json> cleaned = validateAction(action, args);
  if (!cleaned.ok()) {
    fail(w, 400, std::string(cleaned.status().message()));
    return;
  }
  if (actionNeedsGame(action) && joPIDs().empty()) {
    fail(w, 409, "Joint Operations is not running. Start the server first.");
    return;
  }
  if (action == "fill") {
    // cleaned holds only validated fields, and validateAction always stores shuffle as a boolean
    // for fill.
    const bool shuffle = cleaned->value("shuffle", false);
    // The page only uses this as the initial state of its box; a failed save
    // does not stop the fill.
    (void)updateConf([shuffle](Config& c) { c.ShuffleFill = shuffle; });
  }
  enqueue(action, s.pw, *cleaned);
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace dmk
