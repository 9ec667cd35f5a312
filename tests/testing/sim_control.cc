/*
 * Dials, sends the line and reads one byte at a time until the answer is complete, with every step
 * bounded by the single deadline taken from `limit`.
 */
#include "testing/sim_control.h"

#include <unistd.h>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "ratnet/socket_io.h"

namespace dmk::testing {

std::string SimControl(int port, const std::string& line, bool multi_line, absl::Duration limit) {
  const absl::Time deadline = absl::Now() + limit;
  absl::StatusOr<int> fd = dialTcp("127.0.0.1", port, limit);
  if (!fd.ok()) return "";
  std::string answer;
  if (writeAll(*fd, line + "\n", deadline).ok()) {
    char c;
    while (readExact(*fd, &c, 1, deadline).ok()) {
      answer.push_back(c);
      if (c != '\n') continue;
      // True only at the first newline, so a multi-line request answered with "error ..." ends
      // after that one line.
      const bool first_line = answer.find('\n') + 1 == answer.size();
      if (!multi_line || (first_line && answer != "ok\n")) break;
      if (absl::EndsWith(answer, "\n.\n")) break;
    }
  }
  close(*fd);
  if (absl::EndsWith(answer, "\n")) answer.pop_back();
  return answer;
}

}  // namespace dmk::testing
