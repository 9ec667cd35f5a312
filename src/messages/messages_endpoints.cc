/*
 * Handles the two Messages tab endpoints, both registered behind the login wrapper.
 * messagesEndpoint checks and cleans the posted settings, stores them in one settings update and
 * restarts the round clock when messages switch on. chatRightsEndpoint grants the chat right to
 * the configured Remote Admin user through setChatRights.
 */
#include "messages/messages_endpoints.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "messages/chat_rights.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "rat/parsers.h"
#include "server/activity_log.h"
#include "server/job_queue.h"
#include "server/json_reply.h"

namespace dmk {

void messagesEndpoint(const Request& r, Response* w, const session&) {
  bool enabled = false;
  int64_t interval = 0;
  std::vector<std::string> messages;
  JsonFields fields;
  fields.Bool("enabled", &enabled).Int("interval", &interval).TextList("messages", &messages);
  // A body that does not decode into these three fields is refused with 400 before any check.
  if (!readBody(r, fields).ok()) return fail(w, 400, "Invalid request");
  if (interval < 1 || interval > 120) {
    return fail(w, 400, "Choose an interval between 1 and 120 minutes");
  }
  std::vector<std::string> cleaned;
  for (const std::string& m : messages) {
    // Texts that clean to nothing are dropped before counting, so twelve posted texts with three
    // blank ones pass the limit of 10.
    std::string c = cleanChat(m);
    if (!c.empty()) cleaned.push_back(std::move(c));
  }
  if (cleaned.size() > kMaxMessages) return fail(w, 400, "At most 10 messages");

  // Enabled with no usable text is stored as off.
  const bool on = enabled && !cleaned.empty();
  bool was_on = false;
  // was_on is read inside the same update that replaces MsgEnabled, so it is the value just
  // overwritten.
  absl::Status saved = updateConf([&](Config& c) {
    was_on = c.MsgEnabled;
    c.MsgEnabled = on;
    c.MsgInterval = interval;
    c.Messages = cleaned;
  });
  if (!saved.ok()) return fail(w, 500, absl::StrCat("Could not save: ", saved.message()));
  // Only a switch from off to on restarts the round clock, so the next round is counted from now.
  // Saving while already on keeps the running schedule.
  if (on && !was_on) setLastRound(MonotonicNow());
  logf(LogKind::kOk, "Repeated messages %s: %d message%s, every %d min", on ? "on" : "off",
       cleaned.size(), cleaned.size() == 1 ? "" : "s", interval);
  writeJSON(w, 200, Json{{"ok", true}});
}

void chatRightsEndpoint(const Request&, Response* w, const session&) {
  const std::string user = getConf().RATUser;
  if (absl::Status st = setChatRights(user); !st.ok()) {
    return fail(w, 500, std::string(st.message()));
  }
  std::string message = absl::StrCat("Chat allowed: ", user, " now has FF rights in admin.cfg");
  // A running game process gets the hint to restart the server.
  if (!joPIDs().empty()) message += ". Restart the server to use it";
  logf(LogKind::kOk, "%s", message);
  Json j = Json::object();
  j["ok"] = true;
  j["message"] = message;
  writeJSON(w, 200, j);
}

void messagesHandlers(RouteTable& table, const LoginWrapper& login) {
  table.Add("POST", "/api/messages", login(messagesEndpoint));
  table.Add("POST", "/api/chatrights", login(chatRightsEndpoint));
}

}  // namespace dmk
