// The one-time import of the earlier program's rotation list and repeated
// messages from the home folder, until the first setup is done.
#ifndef DMK_PLATFORM_LINUX_IMPORT_OLD_H_
#define DMK_PLATFORM_LINUX_IMPORT_OLD_H_

namespace dmk {

// Does nothing once setup is done or when DMK_DATA is set. Otherwise imports
// ~/jo-rotatie.txt (only into an empty rotation) and ~/brennock/berichten.json
// (only when it holds messages), and saves the settings. Ignores every failure.
void importOld();

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_IMPORT_OLD_H_
