// The simulated server's side of the challenge login: the expected login
// block for a challenge, user and password (computed as the server does, with
// the 16-bit generator and its full constants), reading the user name back out
// of a received block, and the admin.cfg account table it checks against.
#ifndef RATSIM_LOGIN_CHECK_H_
#define RATSIM_LOGIN_CHECK_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace ratsim {

// The 65-byte block a client must send for `challenge` (any length > 0).
std::string ExpectedLoginBlock(absl::string_view challenge, absl::string_view user,
                               absl::string_view password);

// Undoes the block: the user name field (up to its first 00 byte). Used to
// find the account before the block is computed and compared.
std::string UserFromLoginBlock(absl::string_view challenge, absl::string_view block);

struct Account {
  std::string user;
  std::string password;
  std::string rights;  // hexadecimal, as written in admin.cfg
};

// Whether the rights allow chat: the low eight bits are all set.
bool RightsAllowChat(const std::string& rights);

struct AdminCfg {
  std::vector<Account> accounts;
  std::vector<std::string> ip_restrict;  // address patterns; none = any address
};

// Reads the account lines ("user password rights", white-space separated) and
// the ip_restrict settings of an admin.cfg text. Comments start with "//".
AdminCfg ParseAdminCfg(const std::string& text);
absl::StatusOr<AdminCfg> ReadAdminCfg(const std::string& path);

// Whether `address` passes the patterns ("10.0.0.*" is a prefix pattern).
bool AddressAllowed(const std::string& address, const std::vector<std::string>& patterns);

}  // namespace ratsim

#endif  // RATSIM_LOGIN_CHECK_H_
