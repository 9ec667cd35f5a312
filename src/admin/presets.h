// Named presets of the rotation list: saving and deleting them (POST
// /api/presets, a login route) and the sorted list of them that the state
// document carries. Presets live in the settings record; at most 30 are kept.
#ifndef DMK_ADMIN_PRESETS_H_
#define DMK_ADMIN_PRESETS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "config/json_util.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk {

inline constexpr size_t kMaxPresets = 30;
inline constexpr size_t kMaxPresetMaps = 400;
inline constexpr size_t kMaxPresetName = 40;

// POST /api/presets, body {"action": "save" or "delete", "name", "rotation"}.
void presetsEndpoint(const Request& r, Response* w, const session& s);

// The saved presets as [{"name", "maps"}, ...] sorted by name in ascending
// byte order; [] when there are none.
Json presetList();

// A preset name with every character other than ASCII letters, digits, "_",
// space, ".", "!", "(", ")", "-", "[" and "]" removed, then trimmed.
std::string cleanPresetName(std::string_view name);

}  // namespace dmk

#endif  // DMK_ADMIN_PRESETS_H_
