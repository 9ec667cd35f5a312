/*
 * Reproduces the challenge login on the server side. ExpectedLoginBlock places user and password
 * in 32-byte fields of a zeroed 65-byte block, adds the challenge bytes cyclically, may reverse
 * the order, then adds a schedule derived from the challenge. UserFromLoginBlock undoes those
 * steps for the user field. The rest parses admin.cfg and checks chat rights and client addresses.
 */
#include "ratsim/login_check.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

namespace ratsim {

namespace {

// The server's generator works on 16-bit values; only their low byte ever
// touches the block.
constexpr uint32_t kMultiplier = 78665521;    // 0x04B05731
constexpr uint32_t kSeedAddend = 3933276051;  // 0xEA710793
constexpr size_t kBlock = 65;
constexpr size_t kField = 32;

// The unsigned product wraps modulo 2^32 and the cast keeps only the low 16 bits, so each output
// depends only on the 16-bit input.
uint16_t Generate(uint16_t x) { return static_cast<uint16_t>(uint32_t{x} * kMultiplier + 1); }

struct Schedule {
  bool reversed;
  uint8_t add[kBlock];  // what the last pass adds to each position
};

Schedule MakeSchedule(absl::string_view challenge) {
  // The sum is the length plus c*c+i for each byte c at index i; for "ab" it is 2 + (97*97+0) +
  // (98*98+1) = 19016.
  uint32_t sum = static_cast<uint32_t>(challenge.size());
  for (size_t i = 0; i < challenge.size(); ++i) {
    const uint32_t c = static_cast<unsigned char>(challenge[i]);
    sum += c * c + static_cast<uint32_t>(i);
  }
  const uint16_t seed = static_cast<uint16_t>(sum * kMultiplier + kSeedAddend);
  const uint16_t step = Generate(seed);
  uint16_t x = Generate(step);
  Schedule s{};
  s.reversed = (x & 1) != 0;
  uint32_t a = seed;
  for (size_t j = 0; j < kBlock; ++j) {
    x = Generate(x);
    // Each position gets its index plus a running sum that grows by `step`, plus a fresh generator
    // value, keeping only the low byte.
    s.add[j] = static_cast<uint8_t>((j + a + x) & 0xff);
    a += step;
  }
  return s;
}

uint8_t ChallengeByte(absl::string_view challenge, size_t j) {
  // Repeats the challenge cyclically; both callers return before reaching here when it is empty,
  // since j % 0 would be undefined.
  return static_cast<uint8_t>(challenge[j % challenge.size()]);
}

}  // namespace

std::string ExpectedLoginBlock(absl::string_view challenge, absl::string_view user,
                               absl::string_view password) {
  std::string plain(kBlock, '\0');
  // Longer names and passwords are cut to 32 bytes; shorter ones leave the rest of their field,
  // and the final byte 64, as 00 bytes.
  const absl::string_view u = user.substr(0, kField);
  const absl::string_view pw = password.substr(0, kField);
  plain.replace(0, u.size(), u.data(), u.size());
  plain.replace(kField, pw.size(), pw.data(), pw.size());
  if (challenge.empty()) return plain;
  std::string mixed(kBlock, '\0');
  for (size_t j = 0; j < kBlock; ++j) {
    mixed[j] = static_cast<char>(static_cast<uint8_t>(plain[j]) + ChallengeByte(challenge, j));
  }
  const Schedule s = MakeSchedule(challenge);
  std::string out(kBlock, '\0');
  for (size_t j = 0; j < kBlock; ++j) {
    // The reversal applies to source positions while the schedule's additions stay in output
    // order, so UserFromLoginBlock subtracts before it un-reverses.
    const uint8_t v = static_cast<uint8_t>(s.reversed ? mixed[kBlock - 1 - j] : mixed[j]);
    out[j] = static_cast<char>(v + s.add[j]);
  }
  return out;
}

std::string UserFromLoginBlock(absl::string_view challenge, absl::string_view block) {
  if (challenge.empty() || block.size() != kBlock) return "";
  const Schedule s = MakeSchedule(challenge);
  uint8_t shuffled[kBlock];
  for (size_t j = 0; j < kBlock; ++j) {
    shuffled[j] = static_cast<uint8_t>(static_cast<uint8_t>(block[j]) - s.add[j]);
  }
  std::string user;
  for (size_t j = 0; j < kField; ++j) {
    const uint8_t mixed = s.reversed ? shuffled[kBlock - 1 - j] : shuffled[j];
    const char c = static_cast<char>(static_cast<uint8_t>(mixed - ChallengeByte(challenge, j)));
    if (c == '\0') break;
    user.push_back(c);
  }
  return user;
}

bool RightsAllowChat(const std::string& rights) {
  std::string hex = absl::AsciiStrToLower(rights);
  // For example "0xFF", "ff" and "1FF" all allow chat while "FE" does not; empty or
  // non-hexadecimal text denies it.
  if (absl::StartsWith(hex, "0x")) hex = hex.substr(2);
  uint64_t value = 0;
  if (hex.empty() || !absl::SimpleHexAtoi(hex, &value)) return false;
  return (value & 0xff) == 0xff;
}

AdminCfg ParseAdminCfg(const std::string& text) {
  AdminCfg cfg;
  for (absl::string_view raw : absl::StrSplit(text, '\n')) {
    const absl::string_view line = absl::StripAsciiWhitespace(raw);
    if (line.empty() || absl::StartsWith(line, "//")) continue;
    // Any line containing "=" is a setting; only ip_restrict is kept, matched case-insensitively,
    // and each repeated key appends another pattern.
    if (const size_t eq = line.find('='); eq != absl::string_view::npos) {
      if (absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(line.substr(0, eq)), "ip_restrict")) {
        cfg.ip_restrict.emplace_back(absl::StripAsciiWhitespace(line.substr(eq + 1)));
      }
      continue;
    }
    std::vector<std::string> fields =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (fields.size() < 3) continue;
    cfg.accounts.push_back(Account{fields[0], fields[1], fields[2]});
  }
  return cfg;
}

absl::StatusOr<AdminCfg> ReadAdminCfg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseAdminCfg(text.str());
}

bool AddressAllowed(const std::string& address, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  for (const std::string& p : patterns) {
    if (absl::EndsWith(p, "*") ? absl::StartsWith(address, p.substr(0, p.size() - 1))
                               : address == p) {
      return true;
    }
  }
  return false;
}

}  // namespace ratsim
