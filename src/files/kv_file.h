// The game's key-value configuration files (game.cfg, NHQHeartbeat.ini):
// where they are, reading "key = value" settings out of them, and rewriting
// chosen values in place while every other byte of the file stays as it was,
// with a time-stamped backup and a crash-safe replace.
#ifndef DMK_FILES_KV_FILE_H_
#define DMK_FILES_KV_FILE_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dmk {

// Full paths of game.cfg, NHQHeartbeat.ini and admin.cfg in the game folder
// of the settings as they are at the moment of the call.
std::string gameCfgPath();
std::string iniPath();
std::string adminCfgPath();

// The settings of a whole file: key to value as read (quote marks around the
// value removed). The first line of a key counts; lines that are no setting
// lines are ignored. Keys compare case-sensitively.
std::map<std::string, std::string> kvValues(std::string_view text);

// Rewrites the values of `updates` in the file at `path` in place; keys the
// file lacks are appended in byte order. A value is written in quote marks
// when its old value was, or when it holds white space, "/" or ";" (which a
// bare value cannot hold); otherwise bare. Callers pass validated values only
// (no line breaks, no quote marks). Before the file is replaced its old
// content is saved beside it as NAME.YYYYMMDD-HHMMSS.bak and the file's
// stamped backups are pruned to the five newest.
//
// On success `*backup_name` (when not null) is the backup's name without its
// folder. On failure the error names the failing operation and path; the
// file is unchanged, and `*backup_name` is set only when the final rename
// failed (the backup then exists). A missing file is an error: this never
// creates a configuration file. Rewrites of one file are serialised.
absl::Status kvWrite(const std::string& path, const std::map<std::string, std::string>& updates,
                     std::string* backup_name = nullptr);

}  // namespace dmk

#endif  // DMK_FILES_KV_FILE_H_
