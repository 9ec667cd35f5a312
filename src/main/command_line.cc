/*
 * Turns the program's arguments into one CommandLine and builds the three texts RunMain prints for
 * the modes that end at once. parseCommandLine first notes every known flag and the first unknown
 * option in one pass, then picks a single mode by a fixed precedence, so flag order on the line
 * never matters. usageText, versionText and badOptionText only format text; printing and the exit
 * status are left to the caller.
 */
#include "main/command_line.h"

#include <string_view>

#include "absl/strings/str_format.h"
#include "config/config.h"

namespace dmk {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  bool help = false, version = false, find_game = false;
  // Index 0 is the program name. A repeated flag only sets its flag again.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--background") {
      cl.background = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--find-game") {
      find_game = true;
    } else if (a.starts_with("-") && cl.bad_option.empty()) {
      cl.bad_option = std::string(a);
    }
  }
  // Example: "--version --bogus" gives kBadOption even though --version was seen. background is
  // still set, but only kServe uses it.
  if (!cl.bad_option.empty()) {
    cl.mode = CommandLine::Mode::kBadOption;
  } else if (help) {
    cl.mode = CommandLine::Mode::kHelp;
  } else if (version) {
    cl.mode = CommandLine::Mode::kVersion;
  } else if (find_game) {
    cl.mode = CommandLine::Mode::kFindGame;
  }
  return cl;
}

std::string usageText() {
  // The raw text's single %s is filled with kDisplayName.
  return absl::StrFormat(
      R"(Usage: dunmark [--background]
       dunmark --help | --version | --find-game

%s is the web administration page of a Joint Operations dedicated server
that runs on this PC. It serves the page on http://localhost:8787/ (or the
port chosen in the setup; when that port is taken, one of the nine after it)
and opens it in the browser. When a copy already runs, the page of that copy
is opened and no second copy starts. It runs until it is stopped (Ctrl+C, a
signal, or Quit on the page).

Options:
  --background   serve the page without opening a browser
                 (the autostart service starts the program so)
  -h, --help     show this help and exit
  --version      show the version and exit
  --find-game    print the game folder of the settings or, when none is set,
                 the first folder under the home folder that holds
                 JointOps.exe, and exit (status 1 when there is none)

Environment:
  DMK_DATA        the data folder (see below)
  DMK_GH_API      base address of the GitHub REST API used by the heartbeat
                  update check (default: the public GitHub API)
  DMK_MSG_MINUTE  length in seconds of one minute of the repeated-message
                  interval (default 60; for trying messages out quickly)
  DMK_RAT_SPEED   factor for the pause after a map change (default 1)

Data folder:
  $DMK_DATA when set, else ~/.config/dunmark. It holds the settings
  (config.json) and the player statistics (stats.json).
)",
      kDisplayName);
}

std::string versionText() { return absl::StrFormat("%s %s\n", kDisplayName, kVersion); }

std::string badOptionText(const std::string& option) {
  return absl::StrFormat("dunmark: unknown option %s\nTry \"dunmark --help\" for the options.\n",
                         option);
}

}  // namespace dmk
