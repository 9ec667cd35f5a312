// The installed NovaHQ Heartbeat DLL (dinput8.dll in the game folder): its
// file version read out of the Windows version resource, cached per folder,
// modification time and size so an unchanged file is read only once.
#ifndef DMK_HEARTBEAT_DLL_VERSION_H_
#define DMK_HEARTBEAT_DLL_VERSION_H_

#include <string>
#include <string_view>

namespace dmk {

// `text` in UTF-16 little-endian, each code unit as two bytes, low byte first.
std::string utf16Bytes(std::string_view text);

// The version of `folder`/dinput8.dll: "" when it cannot be read or is not
// the NovaHQ Heartbeat DLL, "unknown" when it has no fixed version
// information, else "1.4.2" (a fourth number only when it is not 0).
std::string heartbeatVersion(const std::string& folder);

// heartbeatVersion through the cache; "" when the file is missing.
std::string installedHeartbeat(const std::string& folder);

// How often heartbeatVersion read a DLL through the cache. For tests only.
int DllReadsForTesting();

}  // namespace dmk

#endif  // DMK_HEARTBEAT_DLL_VERSION_H_
