#include "platform_linux/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace dmk {

void openBrowser(const std::string& address) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    std::printf("open in a browser: %s\n", address.c_str());
    std::fflush(stdout);
    return;
  }
  std::string prog = "xdg-open";
  std::string arg = address;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  // The program's own threads keep the end signals blocked; the browser must
  // not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return;
  // Not waited for by the caller; reaped in the background so no zombie stays.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace dmk
