// Starting the program with the user's session: a systemd user unit
// (~/.config/systemd/user/dunmark.service running the program with
// --background), switched on and off with systemctl --user. With DMK_DATA
// set the user's systemd is left alone and autostart is a flag in memory.
#ifndef DMK_PLATFORM_LINUX_AUTOSTART_H_
#define DMK_PLATFORM_LINUX_AUTOSTART_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dmk {

// The unit file's path under the home folder.
std::string servicePath();

// The unit file's text for the executable at `exe`, quoted by systemd's
// command-line rules where needed. Fails for a path systemd cannot start
// (one holding quote marks, backslashes or control characters).
absl::StatusOr<std::string> serviceUnitText(const std::string& exe);

// Writes and enables the unit (on) or disables it (off; the file stays).
// Errors are the file system's or "systemctl --user enable ...: exit status N".
absl::Status setAutostart(bool on);

// Whether the user manager has the unit enabled. The answer of a systemctl
// query is kept while the unit file and its links are unchanged, for at most
// ten seconds, and until the next setAutostart; concurrent callers share one
// query.
bool autostartEnabled();

// Drops the kept answer. For tests only.
void ForgetAutostartAnswerForTesting();

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_AUTOSTART_H_
