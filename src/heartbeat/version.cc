/*
 * Finds version numbers in text with one RE2 pattern of two to four dot-separated decimal groups
 * and compares them part by part. It also decodes a GitHub release object's tag, page address and
 * asset names, matching member names without regard to case. The release version comes from the
 * first asset whose name starts with the DLL prefix.
 */
#include "heartbeat/version.h"

#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "re2/re2.h"

namespace dmk {
namespace {

const re2::RE2& VersionPattern() {
  // The third and fourth groups are optional; a missing group yields an empty piece, which reads
  // as 0.
  static const re2::RE2* re = new re2::RE2(R"((\d+)\.(\d+)(?:\.(\d+))?(?:\.(\d+))?)");
  return *re;
}

// Decimal digits to a number; past the type's range it stays at the maximum.
uint64_t Saturating(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Stops before v * 10 + d would overflow. Example: "18446744073709551616" gives the maximum,
    // 18446744073709551615.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// The matched text of the first version in `text`, or "".
std::string FirstVersion(std::string_view text) {
  // The extra group captures the whole leftmost match. Example: "NHQHeartbeatDLL-v1.4.2.zip" gives
  // "1.4.2".
  static const re2::RE2* whole = new re2::RE2("(" + VersionPattern().pattern() + ")");
  re2::StringPiece match;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *whole, &match)) {
    return "";
  }
  return std::string(match);
}

std::string TextMember(const Json& j, const char* name) {
  if (!j.is_object()) return "";
  for (const auto& [key, value] : j.items()) {
    if (EqualsIgnoreAsciiCase(key, name) && value.is_string()) return value.get<std::string>();
  }
  return "";
}

}  // namespace

// Text without a version gives all zeros, so it compares equal to "0.0".
VersionParts verParts(std::string_view text) {
  VersionParts parts = {0, 0, 0, 0};
  re2::StringPiece p[4];
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), VersionPattern(), &p[0],
                              &p[1], &p[2], &p[3])) {
    return parts;
  }
  for (int i = 0; i < 4; ++i) parts[i] = Saturating(std::string_view(p[i].data(), p[i].size()));
  return parts;
}

bool newer(std::string_view a, std::string_view b) {
  const VersionParts pa = verParts(a);
  const VersionParts pb = verParts(b);
  for (int i = 0; i < 4; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

// Each "assets" member that is an array replaces the list gathered so far; an asset that is not an
// object adds an empty name.
ghRelease DecodeRelease(const Json& j) {
  ghRelease r;
  r.Tag = TextMember(j, "tag_name");
  r.URL = TextMember(j, "html_url");
  if (!j.is_object()) return r;
  for (const auto& [key, value] : j.items()) {
    if (!EqualsIgnoreAsciiCase(key, "assets") || !value.is_array()) continue;
    r.Assets.clear();
    for (const Json& asset : value) r.Assets.push_back(TextMember(asset, "name"));
  }
  return r;
}

ReleaseVersion releaseVersion(const ghRelease& release) {
  for (const std::string& name : release.Assets) {
    // The prefix is matched in lower case; found is set even when neither the name nor the tag
    // holds a version, leaving version empty.
    if (!absl::StartsWith(absl::AsciiStrToLower(name), "nhqheartbeatdll")) continue;
    ReleaseVersion out;
    out.found = true;
    out.version = FirstVersion(name);
    if (out.version.empty()) out.version = FirstVersion(release.Tag);
    return out;
  }
  return {};
}

}  // namespace dmk
