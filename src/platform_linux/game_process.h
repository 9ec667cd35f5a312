// The game server process: whether JointOps.exe runs (joPIDs), the desktop
// session to start it on, starting it under Wine (or through ~/jo-start.sh)
// as a detached session leader, and stopping it (~/jo-stop.sh, or SIGTERM
// then SIGKILL).
#ifndef DMK_PLATFORM_LINUX_GAME_PROCESS_H_
#define DMK_PLATFORM_LINUX_GAME_PROCESS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dmk {

// Whether a command line (/proc/PID/cmdline, arguments separated by NULs)
// names the game program itself: one of its words (split at NULs, blanks and
// quotes) whose last path part, split at "/" or "\", is jointops.exe in any
// letter case; and it does not mention "dunmark" or "brennock" (this program
// and the earlier one, which may name the game's file). A log file such as
// JointOps.exe.log open in an editor or followed by tail does not count.
bool IsGameCommandLine(std::string_view cmdline);

// Ids of the game processes: every process but this one that runs as this
// program's own user and whose command line IsGameCommandLine accepts.
// Sorted as text ("1200" before "950"). Never fails. Each call answers from a
// scan of /proc that began after the call did; calls arriving while a scan
// runs share the next scan, so many pollers cost about one scan.
std::vector<int> joPIDs();

// Whether `pid` names a game process now, by the same test as joPIDs (and
// its testing limit), without scanning other processes.
bool isGameProcess(int pid);

// "DISPLAY=..." and "XAUTHORITY=..." of this program, or of the first
// process of the same user that has a DISPLAY; nothing when none is found.
std::optional<std::vector<std::string>> desktopEnv();

// Starts the game in `folder` and waits up to 15 s for it to show up.
// DMK_FAKE_START, when set, is run instead (and waited for).
absl::Status startJO(const std::string& folder);

// Stops the game: ~/jo-stop.sh or SIGTERM, up to 10 s, then SIGKILL.
// DMK_FAKE_STOP, when set, is run instead (and waited for).
absl::Status stopJO();

// Limits joPIDs to processes `keep` accepts, so tests that start and stop
// stand-in game processes never touch processes they did not start. Null
// restores the normal behaviour.
void SetGameProcessFilterForTesting(std::function<bool(int pid)> keep);

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_GAME_PROCESS_H_
