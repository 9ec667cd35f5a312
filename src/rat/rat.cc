/*
 * Checks that the game folder is configured, then runs the batch on the shared connection at the
 * endpoint taken from the same settings copy.
 */
#include "rat/rat.h"

#include "config/config.h"

namespace dmk {

absl::StatusOr<std::vector<std::string>> rat(const std::string& password,
                                             const std::vector<std::string>& cmds,
                                             const RatProgress& progress) {
  const Config conf = getConf();
  if (conf.JODir.empty()) return absl::FailedPreconditionError("the JO folder is not set up yet");
  return sharedRat().doBatchAt(endpointFromConfig(conf), password, cmds, progress);
}

}  // namespace dmk
