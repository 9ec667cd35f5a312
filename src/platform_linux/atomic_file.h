// Whole-file reads and crash-safe whole-file writes. Every file the program
// writes (its own settings and statistics, the game's configuration files) goes
// through WriteFileAtomic, so a crash or power cut leaves the old or the new
// content, never a mix.
#ifndef DMK_PLATFORM_LINUX_ATOMIC_FILE_H_
#define DMK_PLATFORM_LINUX_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dmk {

// Writes `data` to `path` + ".tmp" (created with `mode`, truncated if it
// exists), flushes it to disk, renames it over `path` and flushes the folder.
// The first failing step's error is returned ("open PATH: permission denied"
// and the like); on failure `path` itself is untouched and the temporary file
// is removed.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// How many files WriteFileAtomic has put in place since the program started,
// counted once the new content is there. Whoever keeps what a file looked
// like looks again when this moves, so the program's own writes show at once.
uint64_t ownFileWrites();

// Reads a whole file. Errors read "open PATH: no such file or directory".
absl::StatusOr<std::string> ReadFile(const std::string& path);

// Creates `dir` and any missing parents with `mode`. Existing folders are fine.
absl::Status MakeDirs(const std::string& dir, mode_t mode);

// The text of an errno value as a lower-case phrase ("no such file or directory").
std::string ErrnoText(int err);

// "OP PATH: ERRNO TEXT", the shape of every file-system error the program reports.
absl::Status FileError(std::string_view op, const std::string& path, int err);

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_ATOMIC_FILE_H_
