/*
 * Checks the lines of a map list against the map file name rule, trimming them and dropping empty
 * ones.
 */
#include "files/map_lines.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "re2/re2.h"

namespace dmk {

bool validMapFileName(std::string_view name) {
  static const re2::RE2* rule = new re2::RE2(R"(#?[A-Za-z0-9_.()\-]+\.(?:bms|BMS))");
  return re2::RE2::FullMatch(name, *rule);
}

std::optional<std::string> cleanMapLines(const std::vector<std::string>& lines,
                                         std::vector<std::string>* out) {
  out->clear();
  for (const std::string& raw : lines) {
    std::string line(absl::StripAsciiWhitespace(raw));
    if (line.empty()) continue;
    // Stops at the first bad line, so `out` holds only the valid lines before it.
    if (!validMapFileName(line)) return line;
    out->push_back(std::move(line));
  }
  return std::nullopt;
}

}  // namespace dmk
