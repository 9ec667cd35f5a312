// The game options the settings page may edit: a fixed schema over game.cfg
// and NHQHeartbeat.ini (plus the class and weapon switches that game.cfg
// itself lists), the current values read from the files, and validated
// saving through the in-place key-value rewrite.
#ifndef DMK_FILES_OPTION_SCHEMA_H_
#define DMK_FILES_OPTION_SCHEMA_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "config/json_util.h"

namespace dmk {

// One editable option. Its identifier is File + ":" + Key (cfg:mpmaxplayers).
struct Option {
  std::string File;   // "cfg" (game.cfg) or "ini" (NHQHeartbeat.ini)
  std::string Group;  // heading on the page
  std::string Key;    // the key in the file, exact case
  std::string Label;
  std::string Kind;                                          // "bool", "int", "text" or "choice"
  int Max = 0;                                               // "text": the most bytes allowed
  std::vector<std::pair<std::string, std::string>> Choices;  // "choice": value, label
  std::string Value;                                         // current value as read

  bool operator==(const Option&) const = default;
};

// {"file", "group", "key", "label", "kind", "max" (left out when 0),
//  "choices" ([value, label] pairs, left out when empty), "value"}.
Json OptionJson(const Option& o);

// The options present in game.cfg and NHQHeartbeat.ini of the game folder,
// in display order: the fixed game.cfg options, classes, weapons, then the
// ini options (left out when the ini cannot be read). Fails only with
// "cannot read game.cfg: ..." when game.cfg cannot be read.
absl::StatusOr<std::vector<Option>> optionSchema();

// What a save wrote before one of its file writes failed.
struct OptionsWritten {
  int count = 0;        // changes written
  std::string backups;  // their backup names, joined by ", "
};

// Validates every change (identifier to new value) and only then writes the
// game.cfg batch and the ini batch. Returns the backup names joined by ", ",
// game.cfg's first. Validation errors are InvalidArgument with the
// user-facing texts ("no changes", "Max players: enter a whole number", ...);
// reading or writing a file fails with another code. When game.cfg was
// written and the ini write then failed, `*written` (when not null) says so.
absl::StatusOr<std::string> saveOptions(const std::map<std::string, std::string>& changes,
                                        OptionsWritten* written = nullptr);

}  // namespace dmk

#endif  // DMK_FILES_OPTION_SCHEMA_H_
