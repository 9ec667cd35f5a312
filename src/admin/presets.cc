/*
 * Checks, stores and lists named rotation presets kept in the settings record. presetsEndpoint
 * reads the action, name and rotation from the body, cleans and length-checks the name, and hands
 * off to SavePreset or DeletePreset. Each of those changes the settings through updateConf, logs
 * the change and answers {"ok": true}. presetList reads a settings copy and builds the JSON array
 * that the state document carries.
 */
#include "admin/presets.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "config/config.h"
#include "files/map_lines.h"
#include "server/activity_log.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

bool KeptInPresetName(char c) {
  // The cast keeps bytes at or above 0x80 from reaching the check as negative values; such bytes
  // are not ASCII letters or digits, so they are dropped.
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '_':
    case ' ':
    case '.':
    case '!':
    case '(':
    case ')':
    case '-':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

void SavePreset(Response* w, const std::string& name, const std::vector<std::string>& sent) {
  std::vector<std::string> maps;
  // cleanMapLines fills `maps` with the cleaned lines and returns a rejected entry when there is
  // one; that entry goes into the 400 message and nothing is stored.
  if (std::optional<std::string> bad = cleanMapLines(sent, &maps)) {
    fail(w, 400, *bad + " is not a valid map file name");
    return;
  }
  // The limits apply to the cleaned list; the hard-coded text matches kMaxPresetMaps.
  if (maps.empty() || maps.size() > kMaxPresetMaps) {
    fail(w, 400, "A preset holds 1 to 400 maps");
    return;
  }
  // Taken now because `maps` is moved into the settings inside the lambda below, which leaves it
  // unusable for the log line.
  const int count = static_cast<int>(maps.size());
  // The limit is decided under the settings lock, so two saves at the same
  // time cannot both take the last free place.
  bool stored = false;
  absl::Status saved = updateConf([&](Config& c) {
    // Replacing an existing name is allowed even at the limit. With 30 presets stored, saving one
    // of those names replaces its list, while a 31st new name is refused.
    if (c.Presets.size() < kMaxPresets || c.Presets.count(name) > 0) {
      c.Presets[name] = std::move(maps);
      stored = true;
    }
  });
  if (!stored) {
    // Nothing was stored: saying so keeps the page from showing a preset
    // that does not exist.
    fail(w, 400, "At most 30 saved rotations. Delete one first.");
    return;
  }
  if (!saved.ok()) {
    fail(w, 500, std::string(saved.message()));
    return;
  }
  logf(LogKind::kOk, "Preset saved: %s (%d maps)", name, count);
  writeJSON(w, 200, Json{{"ok", true}});
}

void DeletePreset(Response* w, const std::string& name) {
  // Erasing a name that is not stored changes nothing, and the reply is still 200 with a log line.
  absl::Status saved = updateConf([&name](Config& c) { c.Presets.erase(name); });
  if (!saved.ok()) {
    fail(w, 500, std::string(saved.message()));
    return;
  }
  logf(LogKind::kOk, "Preset deleted: %s", name);
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace

std::string cleanPresetName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (KeptInPresetName(c)) kept += c;
  }
  // Trimming comes after filtering, so "  my map!? " loses "?" and then its outer spaces, giving
  // "my map!"; inner spaces stay.
  return std::string(absl::StripAsciiWhitespace(kept));
}

void presetsEndpoint(const Request& r, Response* w, const session&) {
  std::string action, raw_name;
  std::vector<std::string> rotation;
  if (!readBody(r, JsonFields()
                       .Text("action", &action)
                       .Text("name", &raw_name)
                       .TextList("rotation", &rotation))
           .ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  const std::string name = cleanPresetName(raw_name);
  // The length limit counts the cleaned name, and the name is checked before the action, so an
  // unknown action with a blank name gets the name message.
  if (name.empty() || name.size() > kMaxPresetName) {
    fail(w, 400, "Give the preset a name (up to 40 letters)");
    return;
  }
  if (action == "save") {
    SavePreset(w, name, rotation);
  } else if (action == "delete") {
    DeletePreset(w, name);
  } else {
    fail(w, 400, "Invalid request");
  }
}

Json presetList() {
  Config c = getConf();
  Json list = Json::array();
  // std::map keeps its keys in ascending byte order.
  for (const auto& [name, maps] : c.Presets) {
    Json preset = Json::object();
    preset["name"] = name;
    preset["maps"] = maps;
    list.push_back(std::move(preset));
  }
  return list;
}

}  // namespace dmk
