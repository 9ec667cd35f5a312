// Shows the page to the desktop user: xdg-open when a display is known,
// otherwise the address on standard output.
#ifndef DMK_PLATFORM_LINUX_BROWSER_H_
#define DMK_PLATFORM_LINUX_BROWSER_H_

#include <string>

namespace dmk {

void openBrowser(const std::string& address);

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_BROWSER_H_
