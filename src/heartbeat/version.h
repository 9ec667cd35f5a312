// Version texts of the NovaHQ Heartbeat DLL and its GitHub releases: the
// numbers in a version text, their order, and which release carries the DLL.
#ifndef DMK_HEARTBEAT_VERSION_H_
#define DMK_HEARTBEAT_VERSION_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_util.h"

namespace dmk {

using VersionParts = std::array<uint64_t, 4>;

// The first "N.N[.N[.N]]" in `text` as four numbers (missing ones 0); four
// zeros when there is none. A number too large for its type saturates.
VersionParts verParts(std::string_view text);

// True when version `a` is newer than `b`: 1.2.10 > 1.2.9; 1.2.3 == v1.2.3.0.
bool newer(std::string_view a, std::string_view b);

// The decoded part of a GitHub release.
struct ghRelease {
  std::string Tag;                  // "tag_name"
  std::string URL;                  // "html_url"
  std::vector<std::string> Assets;  // "name" of each entry of "assets"
};

// Reads a release object leniently: members of another type are left empty.
ghRelease DecodeRelease(const Json& j);

// The DLL's version from the first asset named nhqheartbeatdll... (any case):
// the asset name's version, or the tag's when the name has none. `found` says
// whether the release carries the DLL at all.
struct ReleaseVersion {
  std::string version;
  bool found = false;
};
ReleaseVersion releaseVersion(const ghRelease& release);

}  // namespace dmk

#endif  // DMK_HEARTBEAT_VERSION_H_
