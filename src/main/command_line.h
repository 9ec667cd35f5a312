// The program's command line: --background, --help, --version and
// --find-game, and a clear refusal of options it does not know. Words that do not begin with
// "-" are ignored.
#ifndef DMK_MAIN_COMMAND_LINE_H_
#define DMK_MAIN_COMMAND_LINE_H_

#include <string>

namespace dmk {

struct CommandLine {
  enum class Mode { kServe, kHelp, kVersion, kFindGame, kBadOption };
  Mode mode = Mode::kServe;
  bool background = false;  // --background anywhere, exact case
  std::string bad_option;   // the first unknown option, for kBadOption
};

// Reads the arguments after the program name. An unknown option wins over
// --help, which wins over --version, which wins over --find-game.
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help, ending with a line feed.
std::string usageText();

// The text of --version, ending with a line feed.
std::string versionText();

// The message for an unknown option (two lines, ending with a line feed).
std::string badOptionText(const std::string& option);

}  // namespace dmk

#endif  // DMK_MAIN_COMMAND_LINE_H_
