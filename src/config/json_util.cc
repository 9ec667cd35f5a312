/*
 * Reads, writes and decodes JSON for the rest of the program. Parse runs text through a SAX
 * builder that counts open objects and arrays and stops past kMaxJsonDepth, so both public parsers
 * return an error status instead of a deeply nested value. EncodeJson writes with invalid UTF-8
 * replaced and <, > and & escaped. JsonFields is first given one setter per member, each a closure
 * holding an output pointer; Decode then walks an object's members, picks a setter by name and
 * applies it in the chosen mode, so every pointer must stay valid until Decode returns.
 */
#include "config/json_util.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"

namespace dmk {
namespace {

// Builds the user-facing message: name "port" and want "an integer" give "json: member port must
// be an integer".
absl::Status WrongType(const std::string& name, const char* want) {
  return absl::InvalidArgumentError(absl::StrCat("json: member ", name, " must be ", want));
}

// The DOM builder with a bound on nesting: copying, comparing and writing a
// value recurse once per level, so a value nested past the bound is refused
// while it is read instead of being built.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // allow_exceptions=false makes a syntax error mark the result as discarded instead of throwing;
  // Parse checks for that.
  explicit BoundedDomParser(Json& result) : Base(result, /*allow_exceptions=*/false) {}

  // Enter runs first, so a container past the bound is refused before the base builder opens it,
  // and sax_parse stops with false.
  bool start_object(std::size_t len) { return Enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return Enter() && Base::start_array(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  // Counts the level being opened: with a bound of 64 the 64th nested array is accepted and the
  // 65th makes this return false.
  bool Enter() { return ++depth_ <= kMaxJsonDepth; }
  // Containers open at the current position; each end_object or end_array undoes one Enter.
  int depth_ = 0;
};

// With strict true the input must end after the value; with false parsing stops once the first
// value is complete and the rest is never read.
absl::StatusOr<Json> Parse(std::string_view text, bool strict) {
  Json result;
  BoundedDomParser sax(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         strict);
  } catch (const std::exception&) {
    // Any exception escaping the parse, such as a failed allocation, is reported like a syntax
    // error.
    ok = false;
  }
  // Syntax errors and the depth bound give the same message, with no position.
  if (!ok || result.is_discarded()) return absl::InvalidArgumentError("invalid JSON");
  return result;
}

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

std::string EncodeJson(const Json& value, int indent) {
  // error_handler_t::replace writes invalid UTF-8 inside texts as U+FFFD instead of throwing;
  // ensure_ascii=false keeps other non-ASCII characters as raw UTF-8.
  std::string text =
      value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
  // "<", ">" and "&" can only occur inside strings, so a plain replacement is
  // exact and keeps the text safe to embed in a page.
  if (text.find_first_of("<>&") == std::string::npos) return text;
  return absl::StrReplaceAll(text, {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}});
}

// Requires a non-empty s, since byte 0 is read unchecked. Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF
// reach the final else and give 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Example: bytes E0 9F 80 give n 3 and lo A0; 9F is below lo, so 0 comes back. A sequence
  // running past the end of s also gives 0.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  // Bytes after the second need only the 10xxxxxx continuation pattern; the tighter ranges apply
  // to the second byte alone.
  for (size_t k = 2; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = Utf8SequenceLength(text);
    // Only the first byte of a bad sequence is replaced and the scan moves on by one, so "a",
    // 0xFF, "b" becomes "a", U+FFFD, "b".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

absl::StatusOr<Json> ParseFirstJson(std::string_view text) { return Parse(text, false); }

absl::StatusOr<Json> ParseJson(std::string_view text) { return Parse(text, true); }

Json TextListOrNull(const std::vector<std::string>& list) {
  // An empty list becomes null rather than [].
  if (list.empty()) return Json(nullptr);
  Json arr = Json::array();
  for (const std::string& s : list) arr.push_back(s);
  return arr;
}

JsonFields& JsonFields::Text(std::string name, std::string* out) {
  // The name is copied for error messages because `name` itself is moved into the Field.
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       // Null leaves *out unchanged, as in the other scalar setters and the maps;
                       // TextList clears instead.
                       if (v.is_null()) return absl::OkStatus();
                       if (!v.is_string()) return WrongType(n, "a text");
                       *out = v.get<std::string>();
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::Int(std::string name, int64_t* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       // Non-negative integers may be stored unsigned; values above INT64_MAX,
                       // such as 9223372036854775808, are refused rather than wrapped.
                       if (v.is_number_unsigned()) {
                         uint64_t u = v.get<uint64_t>();
                         if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                           return WrongType(n, "an integer");
                         }
                         *out = static_cast<int64_t>(u);
                         return absl::OkStatus();
                       }
                       if (!v.is_number_integer()) return WrongType(n, "an integer");
                       *out = v.get<int64_t>();
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::Int(std::string name, int* out) {
  std::string n = name;
  fields_.push_back(
      {std::move(name), [out, n](const Json& v) {
         if (v.is_null()) return absl::OkStatus();
         // True for unsigned values too, so both integer kinds pass here and the branches below
         // check the int range: 3000000000 fails one, -3000000000 the other.
         if (!v.is_number_integer()) return WrongType(n, "an integer");
         if (v.is_number_unsigned()) {
           if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
             return WrongType(n, "an integer");
           }
         } else {
           int64_t i = v.get<int64_t>();
           if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
             return WrongType(n, "an integer");
           }
         }
         *out = v.get<int>();
         return absl::OkStatus();
       }});
  return *this;
}

JsonFields& JsonFields::Bool(std::string name, bool* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       if (!v.is_boolean()) return WrongType(n, "true or false");
                       *out = v.get<bool>();
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::Number(std::string name, double* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       // Integers are accepted as well and converted to double.
                       if (!v.is_number()) return WrongType(n, "a number");
                       *out = v.get<double>();
                       return absl::OkStatus();
                     }});
  return *this;
}

namespace {
// Builds a local list first, so [\"a\", 1] fails on 1 and leaves *out as it was.
absl::Status DecodeTextList(const std::string& n, const Json& v, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return absl::OkStatus();
  }
  if (!v.is_array()) return WrongType(n, "a list of texts");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return WrongType(n, "a list of texts");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return absl::OkStatus();
}
}  // namespace

JsonFields& JsonFields::TextList(std::string name, std::vector<std::string>* out) {
  std::string n = name;
  fields_.push_back(
      {std::move(name), [out, n](const Json& v) { return DecodeTextList(n, v, out); }});
  return *this;
}

JsonFields& JsonFields::TextListMap(std::string name,
                                    std::map<std::string, std::vector<std::string>>* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       if (!v.is_object()) return WrongType(n, "a dictionary of lists");
                       // Merging into a copy leaves *out unchanged when any entry fails; absent
                       // keys stay. Example: *out {a:[x]} and member {"b":["y"],"a":null} give
                       // {a:[], b:[y]}.
                       std::map<std::string, std::vector<std::string>> merged = *out;
                       for (const auto& [key, item] : v.items()) {
                         std::vector<std::string> list;
                         if (absl::Status s = DecodeTextList(n, item, &list); !s.ok()) return s;
                         merged[key] = std::move(list);
                       }
                       *out = std::move(merged);
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::TextMap(std::string name, std::map<std::string, std::string>* out) {
  std::string n = name;
  fields_.push_back({std::move(name), [out, n](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       if (!v.is_object()) return WrongType(n, "a dictionary of texts");
                       // Same copy-then-merge as TextListMap: *out {a:"x"} with member {"b":"y"}
                       // keeps both keys.
                       std::map<std::string, std::string> merged = *out;
                       for (const auto& [key, item] : v.items()) {
                         if (!item.is_string()) return WrongType(n, "a dictionary of texts");
                         merged[key] = item.get<std::string>();
                       }
                       *out = std::move(merged);
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::Raw(std::string name, Json* out) {
  // DecodeMembers uses take only when decoding a movable Json. A null member is stored as null,
  // replacing any earlier value.
  fields_.push_back({std::move(name),
                     [out](const Json& v) {
                       *out = v;
                       return absl::OkStatus();
                     },
                     [out](Json&& v) {
                       *out = std::move(v);
                       return absl::OkStatus();
                     }});
  return *this;
}

JsonFields& JsonFields::Object(std::string name,
                               std::function<absl::Status(const Json&, Mode)> nested) {
  // The mode is bound at decode time; see Decode.
  fields_.push_back({std::move(name), [nested](const Json& v) {
                       if (v.is_null()) return absl::OkStatus();
                       return nested(v, Mode::kStrict);
                     }});
  // The entry in nested_ lets DecodeMembers call `nested` with the caller's mode instead of this
  // setter's fixed kStrict.
  nested_.push_back({fields_.back().name, std::move(nested)});
  return *this;
}

template <typename J>
absl::Status JsonFields::DecodeMembers(J& value, Mode mode) const {
  // Checked in both modes, so lenient decoding of a non-object still fails.
  if (!value.is_object()) return absl::InvalidArgumentError("json: expected an object");
  // Members are handled in object order, so with a field "port", {"Port":1,"port":2} leaves 2.
  for (auto&& [key, member] : value.items()) {
    // Exact spelling first, then any letter case.
    const Field* match = nullptr;
    for (const Field& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields_) {
        if (EqualsIgnoreAsciiCase(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // Members with no field are skipped in both modes.
    if (match == nullptr) continue;
    absl::Status s;
    bool is_nested = false;
    for (const auto& [name, fn] : nested_) {
      if (name == match->name) {
        is_nested = true;
        // A null nested member is skipped without calling fn.
        s = member.is_null() ? absl::OkStatus() : fn(member, mode);
        break;
      }
    }
    if (!is_nested) {
      if constexpr (std::is_const_v<J>) {
        s = match->set(member);
      } else {
        // Moving leaves the member inside `value` in a moved-from state.
        s = match->take ? match->take(std::move(member)) : match->set(member);
      }
    }
    // In lenient mode a failing member is skipped and later ones are still decoded; in strict mode
    // earlier members are already written when the error returns.
    if (!s.ok() && mode == Mode::kStrict) return s;
  }
  return absl::OkStatus();
}

absl::Status JsonFields::Decode(const Json& value, Mode mode) const {
  return DecodeMembers(value, mode);
}

absl::Status JsonFields::Decode(Json&& value, Mode mode) const {
  // Here `value` is an lvalue Json, so DecodeMembers is instantiated non-const and may move Raw
  // members out.
  return DecodeMembers(value, mode);
}

}  // namespace dmk
