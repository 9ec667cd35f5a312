/*
 * Implements HeaderList as a vector in arrival order: Add appends, Set removes all fields with
 * that name ignoring ASCII case before appending, and Get returns the first match.
 */
#include "server/http_types.h"

#include "config/json_util.h"

namespace dmk {

void HeaderList::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::Set(const std::string& name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreAsciiCase(f.first, name); });
  // The replacement goes last, so a replaced header moves behind the other fields.
  fields_.emplace_back(name, std::move(value));
}

std::optional<std::string> HeaderList::Get(const std::string& name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreAsciiCase(f.first, name)) return f.second;
  }
  return std::nullopt;
}

}  // namespace dmk
