#include "messages/msg_info.h"

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "messages/chat_rights.h"
#include "messages/messenger.h"
#include "platform_linux/monotonic_clock.h"
#include "server/job_queue.h"

namespace dmk {

// Builds the `msg` summary from the current settings, the round clock and the user's rights in
// admin.cfg.
Json msgInfo() {
  const Config conf = getConf();
  const std::optional<absl::Time> last = lastRound();
  int64_t next = 0;
  // next stays 0 while off or before any round is recorded. Otherwise it is the monotonic last
  // round plus the interval, turned into wall time.
  if (conf.MsgEnabled && last.has_value()) {
    next = absl::ToUnixSeconds(WallTimeOf(*last + roundInterval(conf.MsgInterval)));
  }
  const std::string rights = adminRights(conf.RATUser);
  Json j = Json::object();
  j["enabled"] = conf.MsgEnabled;
  // Shown with the same below-1-counts-1 rule roundInterval uses.
  j["interval"] = conf.MsgInterval < 1 ? int64_t{1} : conf.MsgInterval;
  j["messages"] = TextListOrNull(conf.Messages);
  j["next"] = next;
  j["rights"] = rights;
  j["chat_ok"] = rightsAllowChat(rights);
  j["user"] = conf.RATUser;
  return j;
}

}  // namespace dmk
