/*
 * Serves the map endpoints: listing map files with the saved rotation, replacing the rotation
 * after every name passes validMapFileName, and renaming map files while the game is stopped.
 * Rejected names are echoed through quoteText, which walks the text with DecodeUtf8 and
 * Unprintable so that odd bytes and invisible characters show as escapes in the error message.
 */
#include "server/maps_endpoints.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "config/config.h"
#include "files/map_files.h"
#include "platform_linux/game_process.h"
#include "re2/re2.h"
#include "server/activity_log.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, uint32_t* cp) {
  // Callers pass a non-empty view; b(0) reads the first byte without a size check.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len = 0;
  uint32_t v = 0, min = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, v = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, v = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid rather than read past the end.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  // Example: C3 A9 gives v = (0x03 << 6) | 0x29 = 0xE9, accepted with length 2; C0 80 gives v = 0,
  // below min 0x80, so that overlong form returns 0.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// Code points shown as escapes: controls, separators other than the ASCII
// space, invisible format characters, private use and non-characters.
bool Unprintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return true;
  if (cp == 0x1680 || cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f)) return true;
  if ((cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f)) return true;
  if (cp == 0x3000 || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return true;
  if (cp >= 0xe000 && cp <= 0xf8ff) return true;
  // Matches any code point whose low 16 bits are FFFE or FFFF, in every plane: 0x1FFFF & 0xfffe is
  // 0xfffe, so U+1FFFF is escaped.
  if ((cp & 0xfffe) == 0xfffe) return true;
  return cp >= 0xf0000;
}

bool GameRunning() { return !joPIDs().empty(); }

}  // namespace

bool validMapFileName(std::string_view name) {
  // FullMatch needs the whole name to fit: an optional leading #, then letters, digits, _ . ( ) or
  // -, then .bms or .BMS; a space or a mixed-case .Bms fails.
  static const re2::RE2* rule = new re2::RE2(R"(#?[A-Za-z0-9_.()\-]+\.(?:bms|BMS))");
  return re2::RE2::FullMatch(name, *rule);
}

std::optional<std::string> cleanMapLines(const std::vector<std::string>& lines,
                                         std::vector<std::string>* out) {
  // On failure `out` keeps the lines accepted before the bad one; duplicate names are kept as they
  // are.
  out->clear();
  for (const std::string& raw : lines) {
    std::string line(absl::StripAsciiWhitespace(raw));
    if (line.empty()) continue;
    // The bad line is returned trimmed, so the error quotes it without surrounding whitespace.
    if (!validMapFileName(line)) return line;
    out->push_back(std::move(line));
  }
  return std::nullopt;
}

std::string quoteText(std::string_view text) {
  std::string q = "\"";
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, &cp);
    // An invalid byte becomes a \x escape and only that one byte is skipped, so following valid
    // text still decodes: the bytes a, 0xFF, b come out as a, \xff, b inside the quotes.
    if (len == 0) {
      absl::StrAppendFormat(&q, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        if (!Unprintable(cp)) {
          q.append(text.substr(0, len));
        } else if (cp < 0x80) {
          absl::StrAppendFormat(&q, "\\x%02x", cp);
        } else if (cp < 0x10000) {
          absl::StrAppendFormat(&q, "\\u%04x", cp);
        } else {
          absl::StrAppendFormat(&q, "\\U%08x", cp);
        }
    }
    text.remove_prefix(len);
  }
  q += "\"";
  return q;
}

void mapsEndpoint(const Request&, Response* w, const session&) {
  absl::StatusOr<std::vector<MapFile>> maps = scanMaps();
  if (!maps.ok()) {
    fail(w, 500, absl::StrCat("Cannot read the JO folder: ", maps.status().message()));
    return;
  }
  Config c = getConf();
  Json list = Json::array();
  for (const MapFile& m : *maps) list.push_back(MapFileJson(m));
  Json rotation = Json::array();
  for (const std::string& name : c.Rotation) rotation.push_back(name);
  Json reply = Json::object();
  reply["maps"] = std::move(list);
  reply["rotation"] = std::move(rotation);
  reply["shuffle"] = c.ShuffleFill;
  reply["running"] = GameRunning();
  writeJSON(w, 200, reply);
}

void rotationEndpoint(const Request& r, Response* w, const session&) {
  std::vector<std::string> sent;
  if (!readBody(r, JsonFields().TextList("rotation", &sent)).ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  std::vector<std::string> lines;
  if (std::optional<std::string> bad = cleanMapLines(sent, &lines)) {
    fail(w, 400,
         absl::StrCat(quoteText(*bad),
                      " is not a valid map file name. Use names like VrK_CQB_TR.bms, without "
                      "spaces."));
    return;
  }
  // The limit is checked after cleaning, so blank lines do not count: 400 names with blank lines
  // between them pass, 401 names fail.
  if (lines.size() > kMaxRotation) {
    fail(w, 400, "The rotation can hold up to 400 maps.");
    return;
  }
  // Taken before the save because the lambda moves `lines` into the config.
  const int count = static_cast<int>(lines.size());
  absl::Status saved = updateConf([&lines](Config& c) { c.Rotation = std::move(lines); });
  if (!saved.ok()) {
    fail(w, 500, std::string(saved.message()));
    return;
  }
  logf(LogKind::kOk, "Rotation list saved (%d maps)", count);
  writeJSON(w, 200, Json{{"ok", true}});
}

void fixNamesEndpoint(const Request&, Response* w, const session&) {
  // Renaming a map the running game has open would leave the game and the
  // rotation pointing at a file that no longer exists.
  if (GameRunning()) {
    fail(w, 409, "Stop the server first, so no map files are in use.");
    return;
  }
  absl::StatusOr<MapRepair> repair = fixMapNames();
  if (!repair.ok()) {
    fail(w, 500, std::string(repair.status().message()));
    return;
  }
  std::string message = absl::StrFormat(
      "Renamed %d map(s). A list is saved in renamed-maps.txt in your JO folder", repair->repaired);
  // Each non-empty list adds one sentence in this fixed order, e.g. three renames and one clash
  // give "Renamed 3 map(s)... folder. Skipped 1 because a file with the new name already exists:
  // a.bms".
  const std::pair<const std::vector<std::string>*, const char*> causes[] = {
      {&repair->skipped, "a file with the new name already exists"},
      {&repair->skipped_empty, "nothing of the name is left after the repair"},
      {&repair->skipped_failed, "the file could not be renamed"},
  };
  for (const auto& [names, cause] : causes) {
    if (names->empty()) continue;
    absl::StrAppendFormat(&message, ". Skipped %d because %s: %s", static_cast<int>(names->size()),
                          cause, absl::StrJoin(*names, ", "));
  }
  logf(LogKind::kOk, "%s", message);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["message"] = message;
  writeJSON(w, 200, reply);
}

}  // namespace dmk
