// Where the program keeps its own data: the user's home folder and the data
// folder (DMK_DATA, or ~/.config/dunmark).
#ifndef DMK_PLATFORM_LINUX_PATHS_H_
#define DMK_PLATFORM_LINUX_PATHS_H_

#include <string>

namespace dmk {

// The user's home folder: $HOME when set, else the password database entry.
// Empty when neither is known.
std::string HomeDir();

// DMK_DATA when it is non-empty; otherwise .config/dunmark under the home
// folder (relative to the working folder when the home folder is unknown).
std::string appDataDir();

// Joins two path pieces with exactly one "/" between them.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_PATHS_H_
