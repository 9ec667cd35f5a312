/*
 * Reads and grants the chat right of Remote Admin accounts. ParseRights turns a rights text into a
 * number that rightsAllowChat tests and setChatRights widens. setChatRights holds the game-file
 * lock for admin.cfg across the whole read, edit, backup and replace, so no other writer can
 * interleave.
 */
#include "messages/chat_rights.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "config/json_util.h"
#include "files/admin_cfg.h"
#include "files/game_file_write.h"
#include "files/kv_file.h"
#include "platform_linux/atomic_file.h"

namespace dmk {
namespace {

// A rights text as a number: lower-cased, one leading "0x" removed, then
// hexadecimal digits only, up to 64 bits. Nothing for anything else.
std::optional<uint64_t> ParseRights(std::string_view rights) {
  // Lower-casing first lets "0XFF" and "Ff" both parse. Only one "0x" is removed, so "0x0xff"
  // fails.
  std::string text = absl::AsciiStrToLower(absl::string_view(rights.data(), rights.size()));
  std::string_view digits = text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  // "" and a bare "0x" give nothing.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Checked before shifting: a value above 2^60-1 would lose its top bits. Leading zeros keep
    // value at 0, so "0000000000000000FF" still parses, while seventeen significant digits do not.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;  // would overflow
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

}  // namespace

bool rightsAllowChat(std::string_view rights) {
  std::optional<uint64_t> value = ParseRights(rights);
  // Example: 1FF & 0xff is 0xff, allowed; FE gives 0xfe, refused.
  return value.has_value() && (*value & 0xff) == 0xff;
}

absl::Status setChatRights(const std::string& user) {
  const std::string path = adminCfgPath();
  absl::MutexLock lock(&GameFileLock(path));
  absl::StatusOr<std::string> content = ReadFile(path);
  if (!content.ok()) {
    return absl::Status(content.status().code(), absl::StrFormat("could not read admin.cfg: %s",
                                                                 content.status().message()));
  }

  // CR LF is folded to LF so one split handles both line endings. The file is written back with CR
  // LF on every line.
  std::vector<std::string> lines =
      absl::StrSplit(absl::StrReplaceAll(*content, {{"\r\n", "\n"}}), '\n');
  bool found = false;
  for (std::string& line : lines) {
    std::vector<std::string> fields = AccountLineFields(line);
    // Every matching line is changed, not only the first. Other lines keep their exact text.
    if (fields.empty() || !EqualsIgnoreAsciiCase(fields[0], user)) continue;
    std::optional<uint64_t> rights = ParseRights(fields[2]);
    // The upper bits survive and are written in upper-case hex without "0x": "0x100" becomes "1FF"
    // and "7f" becomes "FF". Unparsable rights become plain "FF".
    fields[2] = rights.has_value() ? absl::StrFormat("%X", *rights | 0xff) : "FF";
    line = absl::StrJoin(fields, "\t");
    found = true;
  }
  if (!found) {
    return absl::NotFoundError(absl::StrFormat("user %s was not found in admin.cfg", user));
  }

  // The backup holds the file as read, before any change. If the backup fails, the function
  // returns and admin.cfg is left as it was.
  if (absl::Status s = WriteBackup(path, *content, nullptr); !s.ok()) {
    return absl::Status(s.code(),
                        absl::StrFormat("could not make a backup of admin.cfg: %s", s.message()));
  }
  // Replaced in one step: a crash leaves the old admin.cfg or the new one,
  // never a cut-off file without the accounts.
  return ReplaceGameFile(path, absl::StrJoin(lines, "\r\n"));
}

}  // namespace dmk
