// The program's entry for Remote Admin batches: refuses to touch the network
// before the game folder is set up, then runs the batch on the shared
// connection (ratnet/rat_conn.h).
#ifndef DMK_RAT_RAT_H_
#define DMK_RAT_RAT_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "ratnet/rat_conn.h"

namespace dmk {

// Runs `cmds` with `password` on sharedRat(). Fails with "the JO folder is not
// set up yet" while JODir is empty.
absl::StatusOr<std::vector<std::string>> rat(const std::string& password,
                                             const std::vector<std::string>& cmds,
                                             const RatProgress& progress = nullptr);

}  // namespace dmk

#endif  // DMK_RAT_RAT_H_
