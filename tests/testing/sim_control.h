// A client for the simulator's control port (ratsim --control_port): one line
// out, one answer back, as the tests and benchmarks that run the simulator as
// a separate process need it.
#ifndef DMK_TESTING_SIM_CONTROL_H_
#define DMK_TESTING_SIM_CONTROL_H_

#include <string>

#include "absl/time/time.h"

namespace dmk::testing {

// Sends `line` to the control port on 127.0.0.1:`port` and returns the answer
// without its last line end: one line ("ok 5", "error no such player"), or,
// with `multi_line`, everything up to and including the closing "." line
// ("ok\n...\n."). A bare "ok" and the first line of a multi-line answer look
// the same, so the caller says which it expects; a multi-line request that is
// answered with an error stops at that one line. Whatever arrived within
// `limit` is returned; the empty text when nothing could be sent.
std::string SimControl(int port, const std::string& line, bool multi_line = false,
                       absl::Duration limit = absl::Seconds(10));

}  // namespace dmk::testing

#endif  // DMK_TESTING_SIM_CONTROL_H_
