// The rule for the lines of a map list (the rotation list and the presets):
// each line a map file name such as VrK_CQB_TR.bms, or "#" and one.
#ifndef DMK_FILES_MAP_LINES_H_
#define DMK_FILES_MAP_LINES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmk {

// The map file name rule of the rotation list and the presets: an optional
// "#", then letters, digits, "_", ".", "-", "(" and ")", then ".bms" or ".BMS".
bool validMapFileName(std::string_view name);

// Trims every line and drops the empty ones into `out`, in order. Returns the
// first trimmed line that breaks the map file name rule (then `out` is
// incomplete), or nothing when every line passes.
std::optional<std::string> cleanMapLines(const std::vector<std::string>& lines,
                                         std::vector<std::string>* out);

}  // namespace dmk

#endif  // DMK_FILES_MAP_LINES_H_
