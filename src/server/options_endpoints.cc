/*
 * Handles the settings endpoints behind the login wrapper; reading options also reports whether
 * the game runs, and saving is refused with 409 while any game process is found.
 */
#include "server/options_endpoints.h"

#include <map>
#include <string>
#include <vector>

#include "files/option_schema.h"
#include "heartbeat/heartbeat.h"
#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"
#include "server/activity_log.h"
#include "server/json_reply.h"
#include "server/quit.h"

namespace dmk {

void optionsEndpoint(const Request&, Response* w, const session&) {
  absl::StatusOr<std::vector<Option>> options = optionSchema();
  if (!options.ok()) return fail(w, 500, std::string(options.status().message()));
  Json list = Json::array();
  for (const Option& o : *options) list.push_back(OptionJson(o));
  Json j = Json::object();
  j["options"] = std::move(list);
  j["running"] = !joPIDs().empty();
  writeJSON(w, 200, j);
}

void saveOptionsEndpoint(const Request& r, Response* w, const session&) {
  if (!joPIDs().empty()) {
    return fail(w, 409, "Stop the server first. The game overwrites game.cfg when it exits.");
  }
  std::map<std::string, std::string> changes;
  JsonFields fields;
  fields.TextMap("changes", &changes);
  // Every readBody failure, whatever its cause, gives the same 400 message.
  if (!readBody(r, fields).ok()) return fail(w, 400, "Invalid request");
  OptionsWritten written;
  absl::StatusOr<std::string> backups = saveOptions(changes, &written);
  if (!backups.ok()) {
    // An InvalidArgument status means the request itself was rejected and gives 400; any other
    // status is a file failure and gives 500.
    if (absl::IsInvalidArgument(backups.status())) {
      return fail(w, 400, std::string(backups.status().message()));
    }
    // A file failed; a write that went through before it is still recorded.
    if (written.count > 0) {
      logf(LogKind::kOk, "Saved %d game setting(s). Backup: %s", written.count, written.backups);
    }
    return fail(w, 500, std::string(backups.status().message()));
  }
  // On success every requested change counts as saved, so the logged count is the number of
  // entries in `changes`.
  logf(LogKind::kOk, "Saved %d game setting(s). Backup: %s", changes.size(), *backups);
  writeJSON(w, 200, Json{{"ok", true}});
}

void heartbeatCheckEndpoint(const Request&, Response* w, const session&) {
  // Always answers ok; nothing from heartbeatInfo is used in the reply.
  heartbeatInfo(true);
  writeJSON(w, 200, Json{{"ok", true}});
}

void autostartEndpoint(const Request& r, Response* w, const session&) {
  bool on = false;
  JsonFields fields;
  fields.Bool("on", &on);
  if (!readBody(r, fields).ok()) return fail(w, 400, "Invalid request");
  // A failure to change autostart gives 500 with its message; a missing or malformed body has
  // already given 400 before anything changed.
  if (absl::Status st = setAutostart(on); !st.ok()) {
    return fail(w, 500, std::string(st.message()));
  }
  writeJSON(w, 200, Json{{"ok", true}});
}

void quitEndpoint(const Request&, Response* w, const session&) {
  // The reply is written before quitAfter, which returns at once; the process ends only after
  // kQuitDelay, leaving time for the answer to go out.
  writeJSON(w, 200, Json{{"ok", true}});
  quitAfter(kQuitDelay);
}

void optionsHandlers(RouteTable& table, const std::function<HttpHandler(SessionHandler)>& login) {
  table.Add("GET", "/api/options", login(optionsEndpoint));
  table.Add("POST", "/api/options", login(saveOptionsEndpoint));
  table.Add("POST", "/api/heartbeat/check", login(heartbeatCheckEndpoint));
  table.Add("POST", "/api/autostart", login(autostartEndpoint));
  table.Add("POST", "/api/quit", login(quitEndpoint));
}

}  // namespace dmk
