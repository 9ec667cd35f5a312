/*
 * Reads the game's admin.cfg into accounts and ip_restrict patterns and, in enableRAT, rewrites
 * it. adminUsers is the parser behind the password check, the configured password, the folder
 * summary and the rewrite's restriction test; adminRights and the rewrite find account lines
 * through AccountLineFields instead. Each function reads its files again on every call and keeps
 * no state. enableRAT validates its arguments, updates game.cfg, then holds the per-file lock from
 * reading admin.cfg until the replacement is written.
 */
#include "files/admin_cfg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "files/game_file_write.h"
#include "files/kv_file.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"
#include "re2/re2.h"

namespace dmk {
namespace {

constexpr char kWhitespace[] = " \t\n\v\f\r";

// Splits on runs of any whitespace, so tabs and spaces separate fields alike and empty pieces are
// dropped.
std::vector<std::string> Fields(absl::string_view line) {
  return absl::StrSplit(line, absl::ByAnyChar(kWhitespace), absl::SkipEmpty());
}

bool IsFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links; a directory or missing path gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The content of the configured folder's admin.cfg, empty when unreadable.
std::string ConfiguredAdminCfg() {
  absl::StatusOr<std::string> text = ReadFile(adminCfgPath());
  return text.ok() ? *text : std::string();
}

// The lines of admin.cfg as the rewrites see them: CR LF turned into LF, then
// cut at LF. An empty text has no lines.
std::vector<std::string> RewriteLines(const std::string& text) {
  // Example: "a\r\nb\r\n" gives "a", "b" and a final empty line, which enableRAT trims before
  // appending.
  if (text.empty()) return {};
  return absl::StrSplit(absl::StrReplaceAll(text, {{"\r\n", "\n"}}), '\n');
}

}  // namespace

std::vector<std::string> AccountLineFields(std::string_view line) {
  absl::string_view trimmed =
      absl::StripAsciiWhitespace(absl::string_view(line.data(), line.size()));
  // Any "=" makes the line a setting, even one that would otherwise split into account fields.
  if (trimmed.empty() || absl::StartsWith(trimmed, "//") || absl::StrContains(trimmed, '=')) {
    return {};
  }
  std::vector<std::string> fields = Fields(trimmed);
  // A line such as "bob secret" with no third field is not an account.
  if (fields.size() < 3) return {};
  return fields;
}

AdminAccounts adminUsers(std::string_view text) {
  AdminAccounts out;
  for (absl::string_view piece :
       absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    absl::string_view line = absl::StripAsciiWhitespace(piece);
    if (line.empty() || absl::StartsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == absl::string_view::npos) {
      std::vector<std::string> fields = Fields(line);
      // Names are lower-cased, a later line for the same name replaces the earlier password, and
      // only name and password are kept.
      if (fields.size() >= 3) out.users[absl::AsciiStrToLower(fields[0])] = fields[1];
      continue;
    }
    // Only the key before the first "=" is compared, in any case: "IP_Restrict = 10.0.0.*" yields
    // "10.0.0.*".
    if (absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(line.substr(0, eq)), "ip_restrict")) {
      out.patterns.emplace_back(absl::StripAsciiWhitespace(line.substr(eq + 1)));
    }
  }
  return out;
}

bool ipMatches(std::string_view address, const std::vector<std::string>& patterns) {
  // With no patterns every address passes, so a file without ip_restrict admits all.
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (address.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
    } else if (p == address) {
      return true;
    }
  }
  return false;
}

std::string lanIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);  // documentation address; nothing is sent
  std::string out = "127.0.0.1";
  // connect on a UDP socket sends nothing; it makes the kernel pick a route, and getsockname
  // reports that route's local address. Any failure keeps the loopback default.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) {
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

Json AdminInfoJson(const AdminInfo& info) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l.has_value() ? Json(*l) : Json(nullptr);
  };
  // Json keeps insertion order, so the keys come out in this order.
  Json j = Json::object();
  j["port"] = info.Port;
  j["users"] = list(info.Users);
  j["restrict"] = list(info.Restrict);
  j["ip_allowed"] = info.IPAllowed;
  j["lan_ip"] = info.LANIP;
  j["has_rat"] = info.HasRAT;
  j["has_game_cfg"] = info.HasGameCfg;
  j["has_exe"] = info.HasExe;
  return j;
}

AdminInfo adminInfo(const std::string& folder) {
  AdminInfo info;
  info.LANIP = lanIP();
  info.HasRAT = IsFile(JoinPath(folder, "RAT.exe"));
  info.HasGameCfg = IsFile(JoinPath(folder, "game.cfg"));
  info.HasExe = IsFile(JoinPath(folder, "JointOps.exe"));
  if (absl::StatusOr<std::string> cfg = ReadFile(JoinPath(folder, "game.cfg")); cfg.ok()) {
    std::map<std::string, std::string> values = kvValues(*cfg);
    auto it = values.find("remote_admin_port");
    int64_t port = 0;
    // A missing or non-numeric remote_admin_port leaves Port at 0.
    if (it != values.end() && absl::SimpleAtoi(it->second, &port)) info.Port = port;
  }
  std::vector<std::string> patterns;
  if (absl::StatusOr<std::string> text = ReadFile(JoinPath(folder, "admin.cfg")); text.ok()) {
    AdminAccounts accounts = adminUsers(*text);
    if (!accounts.users.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, password] : accounts.users) names.push_back(name);  // sorted
      info.Users = std::move(names);
    }
    if (!accounts.patterns.empty()) info.Restrict = accounts.patterns;
    patterns = std::move(accounts.patterns);
  }
  // When admin.cfg is missing or has no ip_restrict, patterns is empty and IPAllowed is true.
  info.IPAllowed = ipMatches(info.LANIP, patterns);
  return info;
}

bool checkPassword(std::string_view password) {
  if (password.empty()) return false;
  std::string text = ConfiguredAdminCfg();
  if (text.empty()) return false;
  AdminAccounts accounts = adminUsers(text);
  // Lower-casing matches the keys adminUsers builds, so the lookup ignores case.
  auto it = accounts.users.find(absl::AsciiStrToLower(getConf().RATUser));
  if (it == accounts.users.end()) return false;
  // Digests of equal length compared in constant time: neither where the
  // texts first differ nor how long the stored password is shows in the time.
  unsigned char typed[SHA256_DIGEST_LENGTH], stored[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), typed);
  SHA256(reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size(), stored);
  return CRYPTO_memcmp(typed, stored, SHA256_DIGEST_LENGTH) == 0;
}

std::string adminPassword() {
  AdminAccounts accounts = adminUsers(ConfiguredAdminCfg());
  auto it = accounts.users.find(absl::AsciiStrToLower(getConf().RATUser));
  return it == accounts.users.end() ? std::string() : it->second;
}

std::string adminRights(std::string_view user) {
  std::string text = ConfiguredAdminCfg();
  for (absl::string_view piece : absl::StrSplit(text, '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::vector<std::string> fields =
        AccountLineFields(std::string_view(piece.data(), piece.size()));
    // Unlike adminUsers, where the last line wins, the first matching line is returned.
    if (!fields.empty() && EqualsIgnoreAsciiCase(fields[0], user)) return fields[2];
  }
  return "";
}

absl::Status enableRAT(const std::string& folder, int64_t port, const std::string& user,
                       const std::string& password, const std::string& address) {
  // Compiled once on first call and never freed; function-local statics are initialised
  // thread-safely.
  static const re2::RE2* user_re = new re2::RE2("^[A-Za-z0-9_]{2,20}$");
  // Printable ASCII without blank and without "=": every reader of admin.cfg
  // takes a line holding "=" for a setting, so such an account could never
  // be read back.
  static const re2::RE2* password_re = new re2::RE2("^[\\x21-\\x3c\\x3e-\\x7e]{6,40}$");
  if (port < 1024 || port > 65535) {
    return absl::InvalidArgumentError("choose a port between 1024 and 65535 (for example 40000)");
  }
  if (!re2::RE2::FullMatch(user, *user_re)) {
    return absl::InvalidArgumentError("user name: 2 to 20 letters, numbers or _");
  }
  if (!re2::RE2::FullMatch(password, *password_re)) {
    return absl::InvalidArgumentError("password: 6 to 40 characters, no spaces or =");
  }
  // The address may end up on a line of its own in admin.cfg; a line break in
  // it would let the caller add any line, an account with full rights included.
  for (unsigned char c : address) {
    // Refuses space, every control character and DEL.
    if (c <= ' ' || c == 0x7f)
      return absl::InvalidArgumentError("address: no spaces or line breaks");
  }

  if (absl::Status s =
          kvWrite(JoinPath(folder, "game.cfg"), {{"remote_admin_port", absl::StrCat(port)}});
      !s.ok()) {
    return absl::Status(s.code(), absl::StrFormat("could not update game.cfg: %s", s.message()));
  }

  const std::string path = JoinPath(folder, "admin.cfg");
  // Held from the read to the replacement, so another rewrite of admin.cfg through GameFileLock
  // cannot interleave and lose its change.
  absl::MutexLock lock(&GameFileLock(path));
  std::string content;
  if (absl::StatusOr<std::string> read = ReadFile(path); read.ok()) {
    content = std::move(*read);
  } else if (!absl::IsNotFound(read.status())) {
    // Only a missing file counts as empty. An admin.cfg that exists but
    // cannot be read would otherwise be replaced by a single account line,
    // and every other account in it would be lost.
    return absl::Status(read.status().code(),
                        absl::StrFormat("could not read admin.cfg: %s", read.status().message()));
  }

  const std::string account = absl::StrCat(user, "\t", password, "\tFF");
  std::vector<std::string> lines = RewriteLines(content);
  bool replaced = false;
  // Every account line of the user, in any case, becomes the new line, so a user listed twice ends
  // with two identical lines.
  for (std::string& line : lines) {
    std::vector<std::string> fields = AccountLineFields(line);
    if (!fields.empty() && EqualsIgnoreAsciiCase(fields[0], user)) {
      line = account;
      replaced = true;
    }
  }
  while (!lines.empty() && absl::StripAsciiWhitespace(lines.back()).empty()) lines.pop_back();
  if (!replaced) lines.push_back(account);
  // Patterns come from the text as read; with none, no line is added, since a first ip_restrict
  // would admit only `address`.
  std::vector<std::string> patterns = adminUsers(content).patterns;
  if (!address.empty() && !patterns.empty() && !ipMatches(address, patterns)) {
    lines.push_back("ip_restrict = " + address);
  }

  // A failed backup does not stop the rewrite; an empty or missing file gets none.
  if (!content.empty()) WriteBackup(path, content, nullptr).IgnoreError();
  // Lines are joined with CR LF and the text ends with one.
  return ReplaceGameFile(path, absl::StrCat(absl::StrJoin(lines, "\r\n"), "\r\n"));
}

}  // namespace dmk
