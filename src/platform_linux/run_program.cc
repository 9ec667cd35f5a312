/*
 * Starts child processes with posix_spawn and waits for them. Each child gets a merged
 * environment, standard streams on /dev/null and a reset signal state, plus an optional working
 * folder and new session. RunProgram chains SpawnProgram and WaitProgram; a caller that only
 * spawns can reap the child later with WaitProgram.
 */
#include "platform_linux/run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform_linux/atomic_file.h"

extern char** environ;

namespace dmk {
namespace {

// The environment of a new process: this one's, with `extra` entries
// replacing variables of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  // An entry without "=" counts as all name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  // Example: with extra {"LANG=C"}, an inherited LANG=en is dropped and LANG=C is appended after
  // all kept entries.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into texts, so the strings must stay alive and unchanged until the spawn call
// returns; the list ends with the null that the exec interface needs.
std::vector<char*> CharPointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

absl::StatusOr<pid_t> SpawnProgram(const SpawnSpec& launch) {
  if (launch.argv.empty()) return absl::InvalidArgumentError("start: no program");
  const std::string& program = launch.argv[0];
  // argv is copied because CharPointers needs writable strings and launch is const.
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = MergedEnvironment(launch.extra_env);
  std::vector<char*> argv_ptrs = CharPointers(argv);
  std::vector<char*> env_ptrs = CharPointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 are reopened on /dev/null in the child: read-only for input, write-only for
  // output and errors.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // posix_spawn_file_actions_addchdir_np is a glibc extension; the folder changes in the child
  // only.
  if (!launch.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default handling of all of
  // them, whatever this program set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  // posix_spawnp searches PATH, while posix_spawn takes the program name as a path. Both return
  // the error number rather than setting errno.
  int err = launch.search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr,
                                                argv_ptrs.data(), env_ptrs.data())
                               : ::posix_spawn(&pid, program.c_str(), &actions, &attr,
                                               argv_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return absl::Status(absl::StatusCode::kFailedPrecondition,
                        absl::StrFormat("start %s: %s", program, ErrnoText(err)));
  }
  return pid;
}

absl::Status WaitProgram(pid_t pid) {
  int status = 0;
  for (;;) {
    // A waitpid interrupted by a signal is retried; any other failure ends the wait with an error.
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return absl::InternalError(absl::StrCat("wait: ", ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return absl::OkStatus();
    return absl::InternalError(absl::StrCat("exit status ", WEXITSTATUS(status)));
  }
  // WTERMSIG gives the number of the signal that ended the child.
  if (WIFSIGNALED(status)) return absl::InternalError(absl::StrCat("signal: ", WTERMSIG(status)));
  return absl::InternalError("ended abnormally");
}

absl::Status RunProgram(const SpawnSpec& launch) {
  absl::StatusOr<pid_t> pid = SpawnProgram(launch);
  if (!pid.ok()) return pid.status();
  return WaitProgram(*pid);
}

}  // namespace dmk
