// Starting other programs (the game, its start and stop scripts, systemctl,
// the browser): from an argument vector, never through a shell, with the
// standard streams on /dev/null and default signal handling.
#ifndef DMK_PLATFORM_LINUX_RUN_PROGRAM_H_
#define DMK_PLATFORM_LINUX_RUN_PROGRAM_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dmk {

// How to start a program.
struct SpawnSpec {
  std::vector<std::string> argv;       // argv[0] is the program
  bool search_path = true;             // look argv[0] up on PATH when it has no "/"
  std::string dir;                     // working folder; empty keeps this one's
  std::vector<std::string> extra_env;  // NAME=value entries replacing same-named ones
  bool new_session = false;            // leader of a new session (setsid)
};

// Starts a program with its standard streams on /dev/null and default signal
// handling. Errors read "start PROGRAM: REASON".
absl::StatusOr<pid_t> SpawnProgram(const SpawnSpec& launch);

// Waits for `pid` to end: success for exit status 0, else "exit status N" or
// "signal: N".
absl::Status WaitProgram(pid_t pid);

// SpawnProgram then WaitProgram.
absl::Status RunProgram(const SpawnSpec& launch);

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_RUN_PROGRAM_H_
