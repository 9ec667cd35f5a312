// The repeated-message summary that the state document carries as `msg`:
// the stored messages and interval, when the next round is due, and whether
// the configured Remote Admin user may chat.
#ifndef DMK_MESSAGES_MSG_INFO_H_
#define DMK_MESSAGES_MSG_INFO_H_

#include "config/json_util.h"

namespace dmk {

// {"enabled", "interval" (at least 1), "messages" (null when none), "next"
// (Unix seconds of the next round, 0 while off or before the clock starts),
// "rights" (as written in admin.cfg, "" when none), "chat_ok", "user"}.
Json msgInfo();

}  // namespace dmk

#endif  // DMK_MESSAGES_MSG_INFO_H_
