// Safe rewriting of the game's own files (game.cfg, NHQHeartbeat.ini,
// admin.cfg): one lock per file so rewrites of the same file never interleave,
// time-stamped backups beside the file, and whole-file replacement that keeps
// the file's permission bits. Used by the key-value files, admin.cfg and the
// chat-rights grant; not meant for other units.
#ifndef DMK_FILES_GAME_FILE_WRITE_H_
#define DMK_FILES_GAME_FILE_WRITE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace dmk {

// The lock that serialises read-modify-write cycles of the file at `path`.
// Different spellings of the same existing file share one lock. The returned
// mutex lives for the whole program.
absl::Mutex& GameFileLock(const std::string& path);

// The backup stamp of a rewrite at `when`, in local time: "20250131-235959".
std::string BackupStamp(absl::Time when);

// True when `name` is `file_name` + "." + a stamp as made by BackupStamp + ".bak".
bool IsStampedBackupName(std::string_view name, std::string_view file_name);

// Writes `old_content` to `path` + "." + stamp + ".bak" (crash-safe) and
// returns the backup's file name without its folder. The backup gets the
// permission bits of the file at `path` (0644 when that file is missing), so
// a private file does not leave a readable copy behind.
absl::Status WriteBackup(const std::string& path, std::string_view old_content,
                         std::string* backup_name);

// Replaces the file at `path` with `data` through a temporary file and a
// rename. An existing file keeps its permission bits; a new one gets 0644.
absl::Status ReplaceGameFile(const std::string& path, std::string_view data);

// The final component of `path`.
std::string BaseName(const std::string& path);

// The folder part of `path` ("." when there is none).
std::string DirName(const std::string& path);

}  // namespace dmk

#endif  // DMK_FILES_GAME_FILE_WRITE_H_
