// Finding game folders for the first-run setup: folders under the user's
// home folder that hold JointOps.exe, ~/jo first, found by a bounded walk
// (six levels deep, about 8 seconds, hidden folders other than Wine
// prefixes skipped).
#ifndef DMK_PLATFORM_LINUX_CANDIDATES_H_
#define DMK_PLATFORM_LINUX_CANDIDATES_H_

#include <string>
#include <vector>

namespace dmk {

// Folders holding a file named exactly JointOps.exe, without duplicates:
// ~/jo first when it qualifies, then in the order of a depth-first walk of
// the home folder in name order. DMK_FAKE_CANDIDATES, when set, is returned
// instead, cut at ";". Never fails; unreadable folders are skipped.
std::vector<std::string> findJOCandidates();

}  // namespace dmk

#endif  // DMK_PLATFORM_LINUX_CANDIDATES_H_
