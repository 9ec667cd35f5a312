/*
 * Turns Remote Admin reply text into missions, players, weapons, settings and chat lines, working
 * line by line with regular expressions and field splitting. Lines that do not fit are skipped.
 * The to_json overloads give the JSON forms of the three row types, and cleanChat prepares
 * outgoing chat text.
 */
#include "rat/parsers.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "re2/re2.h"

namespace dmk {

namespace {

// The expressions are compiled once, on first use, and never freed.
const RE2& missionLineRe() {
  // Example: "3: Big_Map.bms  CURRENT MISSION" gives index 3, file "Big_Map.bms" and the rest "
  // CURRENT MISSION". The lazy file part ends at the first ".bms" followed by a word boundary.
  static const RE2* const re = new RE2(R"((?i)^\s*(\d+):\s*(.+?\.bms)\b(.*)$)");
  return *re;
}
const RE2& bmsSuffixRe() {
  static const RE2* const re = new RE2(R"((?i)\.bms$)");
  return *re;
}
const RE2& integerFieldRe() {
  static const RE2* const re = new RE2(R"(^-?\d+$)");
  return *re;
}
const RE2& settingLineRe() {
  static const RE2* const re = new RE2(R"(^\s*([A-Za-z][A-Za-z0-9]*)\s*=\s*(.*)$)");
  return *re;
}
const RE2& weaponLineRe() {
  // Example: "#12: Knife -= ALWAYS" matches with the name "Knife -", which trimChars later cuts to
  // "Knife". The state may also sit in parentheses.
  static const RE2* const re = new RE2(
      R"((?i)^\s*#?(\d+)\s*[:.)\-]?\s*(.+?)\s*(?:[=:\-]\s*)?\(?\b(ALWAYS|NEVER|ARMORY|ARMOURY)\b\)?\s*$)");
  return *re;
}
const RE2& gameStateRe() {
  static const RE2* const re = new RE2(R"(Current State\s*=\s*(\w+))");
  return *re;
}

re2::StringPiece piece(absl::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// White space in the ASCII sense: tab, line feed, vertical tab, form feed,
// carriage return and space.
constexpr char kSpaces[] = " \t\n\v\f\r";

// An empty reply has no lines, rather than one empty line.
std::vector<absl::string_view> lines(const std::string& reply) {
  if (reply.empty()) return {};
  return absl::StrSplit(reply, '\n');
}

absl::string_view withoutTrailingCR(absl::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

absl::string_view trimSpace(absl::string_view s) { return absl::StripAsciiWhitespace(s); }

absl::string_view trimChars(absl::string_view s, absl::string_view chars) {
  while (!s.empty() && absl::StrContains(chars, s.front())) s.remove_prefix(1);
  while (!s.empty() && absl::StrContains(chars, s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void to_json(Json& j, const Mission& m) {
  j = Json::object();
  j["index"] = m.Index;
  j["file"] = m.File;
  j["name"] = m.Name;
  j["current"] = m.Current;
}

// The Class member is written under the key "cls".
void to_json(Json& j, const Player& p) {
  j = Json::object();
  j["index"] = p.Index;
  j["name"] = p.Name;
  j["team"] = p.Team;
  j["cls"] = p.Class;
  j["kills"] = p.Kills;
  j["deaths"] = p.Deaths;
  j["ping"] = p.Ping;
}

void to_json(Json& j, const Weapon& w) {
  j = Json::object();
  j["index"] = w.Index;
  j["name"] = w.Name;
  j["state"] = w.State;
}

std::vector<Mission> parseMissions(const std::string& reply) {
  std::vector<Mission> out;
  for (absl::string_view raw : lines(reply)) {
    const absl::string_view line = withoutTrailingCR(raw);
    std::string index, file, rest;
    if (!RE2::PartialMatch(piece(line), missionLineRe(), &index, &file, &rest)) continue;
    Mission m;
    if (!absl::SimpleAtoi(index, &m.Index)) continue;
    m.File = file;
    std::string name = file;
    // Only a final .bms is removed, in any letter case, before underscores become spaces.
    RE2::Replace(&name, bmsSuffixRe(), "");
    m.Name = absl::StrReplaceAll(name, {{"_", " "}});
    // The marker is matched case-sensitively, although the line pattern ignores case.
    m.Current = absl::StrContains(rest, "CURRENT MISSION");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Player> parsePlayers(const std::string& reply) {
  std::vector<Player> out;
  for (absl::string_view line : lines(reply)) {
    // Splitting on all ASCII white space also drops a trailing CR, so no withoutTrailingCR is
    // needed here.
    std::vector<absl::string_view> fields =
        absl::StrSplit(line, absl::ByAnyChar(kSpaces), absl::SkipEmpty());
    // At least seven fields are needed, six numbers plus a name of at least one word. The heading
    // row starting with NAME is skipped.
    if (fields.size() < 7 || absl::EqualsIgnoreCase(fields[0], "NAME")) continue;
    // Example: "Red  Fox 4 1 2 10 3 55" has eight fields, so the name is "Red Fox" and the numbers
    // are index 4, team 1, class 2, kills 10, deaths 3 and ping 55.
    const size_t first_number = fields.size() - 6;
    int64_t numbers[6];
    bool ok = true;
    for (size_t k = 0; k < 6 && ok; ++k) {
      const absl::string_view f = fields[first_number + k];
      // The pattern admits only an optional minus and digits, so a row with anything else in its
      // last six columns is dropped whole.
      ok = RE2::PartialMatch(piece(f), integerFieldRe()) && absl::SimpleAtoi(f, &numbers[k]);
    }
    if (!ok) continue;
    Player p;
    p.Name = absl::StrJoin(fields.begin(), fields.begin() + first_number, " ");
    p.Index = numbers[0];
    p.Team = numbers[1];
    p.Class = numbers[2];
    p.Kills = numbers[3];
    p.Deaths = numbers[4];
    p.Ping = numbers[5];
    // The server lists itself as "host" with index 0.
    if (p.Index == 0 && absl::EqualsIgnoreCase(p.Name, "host")) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::map<std::string, std::string> parseSettings(const std::string& reply) {
  std::map<std::string, std::string> out;
  for (absl::string_view raw : lines(reply)) {
    std::string name, value;
    // Example: "  MaxPlayers = 32 \r" gives MaxPlayers with the value "32". Names must start with
    // a letter.
    if (!RE2::PartialMatch(piece(withoutTrailingCR(raw)), settingLineRe(), &name, &value)) continue;
    out[name] = std::string(trimSpace(value));
  }
  return out;
}

std::vector<Weapon> parseWeapons(const std::string& reply) {
  std::vector<Weapon> out;
  for (absl::string_view raw : lines(reply)) {
    std::string index, name, state;
    if (!RE2::PartialMatch(piece(withoutTrailingCR(raw)), weaponLineRe(), &index, &name, &state))
      continue;
    Weapon w;
    if (!absl::SimpleAtoi(index, &w.Index)) continue;
    // Separator characters that the lazy name group kept at either end are cut off.
    w.Name = std::string(trimChars(name, " -=:"));
    w.State = absl::AsciiStrToUpper(state);
    // Both spellings map to one state value.
    if (w.State == "ARMOURY") w.State = "ARMORY";
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> parseChat(const std::string& reply) {
  std::vector<std::string> out;
  for (absl::string_view raw : lines(reply)) {
    const absl::string_view line = trimSpace(withoutTrailingCR(raw));
    if (line.empty()) continue;
    const std::string upper = absl::AsciiStrToUpper(line);
    // Server status lines are recognised by their prefix in any letter case and left out.
    if (absl::StartsWith(upper, "OK -") || absl::StartsWith(upper, "ERROR") ||
        absl::StartsWith(upper, "USAGE")) {
      continue;
    }
    out.emplace_back(line);
  }
  // Example: 35 kept lines lose their first 5, which leaves the newest 30.
  if (out.size() > kChatWindow) out.erase(out.begin(), out.end() - kChatWindow);
  return out;
}

std::string firstLine(const std::string& reply) {
  for (absl::string_view line : lines(reply)) {
    const absl::string_view t = trimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return "(no answer)";
}

std::string cleanChat(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control bytes are replaced before trimming, so a newline or tab inside the text becomes a
    // space.
    if (u <= 0x1f || u == 0x7f) c = ' ';
  }
  const absl::string_view t = trimSpace(s);
  size_t end = 0;
  // Each step advances end by one whole sequence as Utf8SequenceLength reports it, so a text of 70
  // characters keeps its first 59 and the cut falls between sequences.
  for (size_t chars = 0; end < t.size() && chars < kChatMaxChars; ++chars) {
    const size_t n = Utf8SequenceLength(std::string_view(t.data() + end, t.size() - end));
    end += n == 0 ? 1 : n;  // a stray byte counts as one character
  }
  return std::string(t.substr(0, end));
}

std::string gameStateWord(const std::string& reply) {
  std::string word;
  // The match may be anywhere in the reply, and \w+ stops at the first non-word character:
  // "Current State = Abc." gives "Abc".
  if (!RE2::PartialMatch(reply, gameStateRe(), &word)) return "";
  return word;
}

}  // namespace dmk
