// The .bms map files of the game folder: listing them with the repaired name
// each would get, and repairing names Remote Admin cannot handle by renaming
// each map together with its companion files (same base name, any
// extension), logging the renames in renamed-maps.txt and updating the
// rotation list to the new names.
#ifndef DMK_FILES_MAP_FILES_H_
#define DMK_FILES_MAP_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "config/json_util.h"

namespace dmk {

// A base name reduced to ASCII letters, digits, "_", ".", "-", "(" and ")":
// "!" removed, every other run of characters one "_", no "__", no "_" at
// either end. "My Map!" gives "My_Map"; "#Night Raid" gives "Night_Raid".
std::string fixedName(std::string_view base);

// One map file of the game folder.
struct MapFile {
  std::string Base;      // the name without its ".bms" extension
  std::string File;      // the whole name
  std::string Fixed;     // repaired base + the file's own extension (case kept)
  bool NeedFix = false;  // the repaired base differs from Base
  bool Clash = false;    // NeedFix and an entry named Fixed (any case) exists

  bool operator==(const MapFile&) const = default;
};

// {"base", "file", "fixed", "need_fix", "clash"}.
Json MapFileJson(const MapFile& m);

// The map files (not folders) of the configured game folder whose extension
// is ".bms" in any case, sorted by lower-cased Base. Fails with the system's
// error when the folder cannot be listed.
absl::StatusOr<std::vector<MapFile>> scanMaps();

struct MapRepair {
  int repaired = 0;  // maps renamed
  // Base of each map left as it was, by cause: its new name was taken (before
  // the run, or by an earlier rename of this run); nothing is left of its name
  // after the repair; renaming its file failed for another reason.
  std::vector<std::string> skipped;
  std::vector<std::string> skipped_empty;
  std::vector<std::string> skipped_failed;
};

// Renames every map that needs it, with its companion files, to its repaired
// base name; never replaces an existing file. A map is skipped (and its Base
// listed under its cause) when its new name was taken before the run, when
// its repaired base is empty, or when its own file could not be renamed (for
// example because an earlier rename of this run took the name); nothing of a
// skipped map is renamed and its rotation entry stays. Renames are logged in
// renamed-maps.txt (CR LF lines, a dated header per run) and rotation entries
// naming a renamed map get the new name. Fails only when the folder cannot be
// listed, with nothing touched. Call it only while the game is not running.
absl::StatusOr<MapRepair> fixMapNames();

}  // namespace dmk

#endif  // DMK_FILES_MAP_FILES_H_
