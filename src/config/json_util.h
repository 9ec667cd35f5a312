// JSON helpers shared by the settings file, the request bodies and the replies:
// one ordered JSON type, the writer with the HTML-safe escapes, and a decoder
// that fills records with member names matched regardless of ASCII case.
#ifndef DMK_CONFIG_JSON_UTIL_H_
#define DMK_CONFIG_JSON_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace dmk {

// Objects keep their members in insertion order: records are built member by
// member in declared order, dictionaries from sorted maps.
using Json = nlohmann::ordered_json;

// Encodes `value` as JSON text. indent < 0 gives the compact form. "<", ">"
// and "&" inside texts come out as \u003c, \u003e and \u0026; invalid UTF-8 is
// replaced by U+FFFD. Never throws.
std::string EncodeJson(const Json& value, int indent = -1);

// Objects and arrays nested deeper than this are refused by the parsers: no
// request or file needs more, and a deeper value would make the recursive
// copy, compare and write of a value run out of stack.
inline constexpr int kMaxJsonDepth = 64;

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD, so that one stray byte does not make a whole JSON text unreadable.
std::string ReplaceInvalidUtf8(std::string_view text);

// Parses the first JSON value of `text`; what follows it is not looked at.
absl::StatusOr<Json> ParseFirstJson(std::string_view text);

// Parses `text`, which must hold exactly one JSON value.
absl::StatusOr<Json> ParseJson(std::string_view text);

// A list of texts as JSON: null when it holds nothing.
Json TextListOrNull(const std::vector<std::string>& list);

// Describes the members of a record for decoding. Each field names the JSON
// member it is filled from; names match without regard to ASCII case and the
// last matching member of the object wins, as with repeated members.
class JsonFields {
 public:
  enum class Mode {
    kStrict,   // a member of the wrong JSON type is an error
    kLenient,  // a member of the wrong JSON type keeps its old value
  };

  JsonFields& Text(std::string name, std::string* out);
  JsonFields& Int(std::string name, int64_t* out);
  JsonFields& Int(std::string name, int* out);
  JsonFields& Bool(std::string name, bool* out);
  JsonFields& Number(std::string name, double* out);
  // null and [] both give an empty list.
  JsonFields& TextList(std::string name, std::vector<std::string>* out);
  // A dictionary of text lists; entries are merged into `out`.
  JsonFields& TextListMap(std::string name, std::map<std::string, std::vector<std::string>>* out);
  // A dictionary of texts; entries are merged into `out`.
  JsonFields& TextMap(std::string name, std::map<std::string, std::string>* out);
  // Any JSON value, kept as it is (null when absent stays untouched).
  JsonFields& Raw(std::string name, Json* out);
  // A nested record: `nested` is applied to the member's object.
  JsonFields& Object(std::string name, std::function<absl::Status(const Json&, Mode)> nested);

  // Decodes the object `value` into the fields. A value that is not an object
  // is an error in both modes; unknown members are ignored.
  absl::Status Decode(const Json& value, Mode mode) const;
  // The same, moving Raw members out of `value` instead of copying them.
  absl::Status Decode(Json&& value, Mode mode) const;

 private:
  struct Field {
    std::string name;
    std::function<absl::Status(const Json&)> set;        // error when the type is wrong
    std::function<absl::Status(Json&&)> take = nullptr;  // optional: set from a movable value
  };
  // Walks the members of `value` (const Json or Json); moves out of a Json.
  template <typename J>
  absl::Status DecodeMembers(J& value, Mode mode) const;
  std::vector<Field> fields_;
  std::vector<std::pair<std::string, std::function<absl::Status(const Json&, Mode)>>> nested_;
};

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace dmk

#endif  // DMK_CONFIG_JSON_UTIL_H_
