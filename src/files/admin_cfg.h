// The game's Remote Admin accounts file admin.cfg: its accounts and address
// restrictions, the login check against the configured user's password, the
// set-up summary of a game folder, and turning Remote Admin on (port in
// game.cfg, account with full rights in admin.cfg). admin.cfg is read anew on
// every call; rewrites are backed up and replace the file in one step.
#ifndef DMK_FILES_ADMIN_CFG_H_
#define DMK_FILES_ADMIN_CFG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "config/json_util.h"

namespace dmk {

// The accounts and address patterns of an admin.cfg text.
struct AdminAccounts {
  std::map<std::string, std::string> users;  // lower-case name to password; last line wins
  std::vector<std::string> patterns;         // ip_restrict values in file order
};

AdminAccounts adminUsers(std::string_view text);

// True when `address` passes `patterns`: no patterns, a pattern equal to the
// address, or a pattern "PREFIX*" whose PREFIX begins the address.
bool ipMatches(std::string_view address, const std::vector<std::string>& patterns);

// This PC's outgoing LAN address, "127.0.0.1" when the system has no route.
std::string lanIP();

// The Remote Admin set-up of a game folder, for the first-run setup.
struct AdminInfo {
  int64_t Port = 0;                               // remote_admin_port of game.cfg, 0 when unknown
  std::optional<std::vector<std::string>> Users;  // sorted lower-case names; null when none
  std::optional<std::vector<std::string>> Restrict;  // ip_restrict patterns; null when none
  bool IPAllowed = false;                            // lanIP passes the patterns
  std::string LANIP;
  bool HasRAT = false;      // RAT.exe exists
  bool HasGameCfg = false;  // game.cfg exists
  bool HasExe = false;      // JointOps.exe exists
};

// {"port", "users", "restrict", "ip_allowed", "lan_ip", "has_rat",
//  "has_game_cfg", "has_exe"}, absent lists as null.
Json AdminInfoJson(const AdminInfo& info);

// Never fails; `folder` need not be the configured game folder.
AdminInfo adminInfo(const std::string& folder);

// True when `password` is the password of the configured Remote Admin user in
// the configured folder's admin.cfg. The comparison takes the same time
// wherever the texts differ.
bool checkPassword(std::string_view password);

// The configured user's password, empty when admin.cfg does not list the user.
std::string adminPassword();

// The rights field of the first account line of `user` (any letter case),
// exactly as written; empty when there is none.
std::string adminRights(std::string_view user);

// Turns Remote Admin on for the game folder `folder`: checks the arguments,
// writes remote_admin_port into game.cfg, the account line "user<TAB>password
// <TAB>FF" into admin.cfg (replacing the user's lines, creating the file when
// missing) and, when admin.cfg restricts addresses and `address` is not
// allowed, an ip_restrict line for it. Errors are user-facing texts.
absl::Status enableRAT(const std::string& folder, int64_t port, const std::string& user,
                       const std::string& password, const std::string& address);

// For the admin.cfg rewrites of this unit and of the chat-rights grant: the
// whitespace-separated fields of `line` when it is an account line (trimmed
// non-empty, not "//", no "=", at least three fields); empty otherwise.
std::vector<std::string> AccountLineFields(std::string_view line);

}  // namespace dmk

#endif  // DMK_FILES_ADMIN_CFG_H_
