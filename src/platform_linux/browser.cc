#include "platform_linux/browser.h"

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
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // Not waited for by the caller; reaped in the background so no zombie stays.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace dmk
