// The chat right of a Remote Admin account: whether a rights value lets the
// account chat (its low eight bits all set, "FF"), and granting that right in
// admin.cfg with a backup and a crash-safe replace of the file.
#ifndef DMK_MESSAGES_CHAT_RIGHTS_H_
#define DMK_MESSAGES_CHAT_RIGHTS_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dmk {

// True when `rights` (hexadecimal, optional "0x", any case) has its low eight
// bits set: FF, 0xff and 1FF allow chat; 7F, FE, 100 and "" do not.
bool rightsAllowChat(std::string_view rights);

// Sets the low eight bits of the rights of every account line of `user` (any
// letter case) in the configured folder's admin.cfg; each such line becomes
// its fields joined by tabs. The old file is first saved as a stamped backup,
// then replaced in one step with CR LF line breaks. Errors: "could not read
// admin.cfg: ...", "user NAME was not found in admin.cfg", "could not make a
// backup of admin.cfg: ...", or the write's own error.
absl::Status setChatRights(const std::string& user);

}  // namespace dmk

#endif  // DMK_MESSAGES_CHAT_RIGHTS_H_
