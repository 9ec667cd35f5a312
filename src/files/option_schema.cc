/*
 * Builds the list of editable options from game.cfg and NHQHeartbeat.ini, each with its current
 * value, and saves changes to them. SchemaOf emits fixed rows for known keys, then class and
 * weapon options found by key prefix, then the ini rows. saveOptions rebuilds that list, checks
 * every requested change against it with Invalid, and only then writes each file's batch through
 * kvWrite. An option exists only when its key is already in the file, so nothing here can add a
 * key.
 */
#include "files/option_schema.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "files/kv_file.h"
#include "platform_linux/atomic_file.h"

namespace dmk {
namespace {

// One known setting: the group it is shown under, its key in the file, its label, its kind
// ("text", "int", "bool" or "choice", which picks the check in Invalid) and, for text rows, the
// longest value in bytes (0 otherwise).
struct Row {
  const char* group;
  const char* key;
  const char* label;
  const char* kind;
  int max;
};

// Options appear in this order, but only for keys the file holds; keys match case-sensitively, as
// kvValues stores them.
constexpr Row kGameCfgRows[] = {
    {"Server", "game_name", "Server name", "text", 40},
    {"Server", "servermsg", "Welcome message", "text", 120},
    {"Server", "join_password", "Join password (empty = open)", "text", 30},
    {"Server", "mpmaxplayers", "Max players", "int", 0},
    {"Server", "numallowablefriendlykills", "Team kills before kick", "int", 0},
    {"Server", "startdelay", "Start delay (sec)", "int", 0},
    {"Gameplay", "mp_allowsniperscopezoom", "Sniper scope zoom", "bool", 0},
    {"Gameplay", "mp_NoScopeDrift", "No scope drift", "bool", 0},
    {"Gameplay", "mp_NoWeaponRecoil", "No weapon recoil", "bool", 0},
    {"Gameplay", "mp_NoCrossHairSpread", "No crosshair spread", "bool", 0},
    {"Gameplay", "mp_NoCharAbilities", "No class abilities", "bool", 0},
    {"Gameplay", "mp_wind", "Wind affects bullets", "bool", 0},
    {"Gameplay", "oneshotonekill", "One shot, one kill", "bool", 0},
    {"Gameplay", "fatbullets", "Fat bullets", "bool", 0},
    {"Gameplay", "mp_gpsicons", "GPS icons", "bool", 0},
    {"Gameplay", "mp_3rdperson_driver", "Third person in vehicles", "bool", 0},
    {"Gameplay", "enable_ai", "AI enabled (needed for co-op)", "bool", 0},
    {"Respawn and vehicles", "mp_permanent_death", "Dead until next mission", "bool", 0},
    {"Respawn and vehicles", "max_team_lives", "Max lives per team", "int", 0},
    {"Respawn and vehicles", "mp_NoRespawnWithPrimary", "Respawn without primary weapon", "bool",
     0},
    {"Respawn and vehicles", "mp_NoDropWeapons", "No weapon drop on death", "bool", 0},
    {"Respawn and vehicles", "mp_DroppedWeaponDisappear", "Dropped weapons disappear", "bool", 0},
    {"Respawn and vehicles", "unlimited_vehicles", "Vehicles respawn", "bool", 0},
    {"Respawn and vehicles", "choosespawnonbegin", "Choose spawn point at start", "bool", 0},
    {"Respawn and vehicles", "allowcustomskins", "Allow custom skins", "bool", 0},
    {"Timers", "armory_reuse_time", "Armory reuse time (sec)", "int", 0},
    {"Timers", "farp_reuse_time", "FARP reuse time (sec)", "int", 0},
    {"Timers", "spawnregulator_psp", "Spawn wait PSP", "int", 0},
    {"Timers", "spawnregulator_lfp", "Spawn wait LFP", "int", 0},
    {"Timers", "mp_lfp_takeoverspeed", "Spawn point takeover speed", "int", 0},
    {"Timers", "time_limit", "Time limit (min, not co-op)", "int", 0},
    {"Map", "map_infrared", "Infrared on map", "bool", 0},
    {"Map", "map_iff", "Friend/foe markers on map", "bool", 0},
    {"Map", "map_AWAC", "AWACS info on map", "bool", 0},
};

constexpr char kIniGroup[] = "NovaHQ Heartbeat";

// SendRate is the only choice row here; SchemaOf attaches its choices by key.
constexpr Row kIniRows[] = {
    {kIniGroup, "SendRate", "Send rate (Hz)", "choice", 0},
    {kIniGroup, "NetworkFixes", "Network fixes", "bool", 0},
    {kIniGroup, "ServerStats", "Send stats to NovaHQ", "bool", 0},
    {kIniGroup, "SaveStats", "Save stats to NHQStats folder", "bool", 0},
    {kIniGroup, "RequireAuth", "Require NovaHQ sign-in", "bool", 0},
    {kIniGroup, "AntiSysDump", "Crash guards", "bool", 0},
    {kIniGroup, "ReserveSlots", "Reserve player slots", "bool", 0},
    {kIniGroup, "AiDismemberment", "AI dismemberment (can crash full servers)", "bool", 0},
    {kIniGroup, "CacheFix", "Clear lobby cache on start", "bool", 0},
};

// sizeof minus one is the prefix length without its terminating NUL: 12 for "avail_class_", 10 for
// "avail_wpn_".
constexpr char kClassPrefix[] = "avail_class_";
constexpr char kWeaponPrefix[] = "avail_wpn_";

using Choices = std::vector<std::pair<std::string, std::string>>;

// The lists are allocated once and never destroyed, so the returned references stay valid for the
// whole program.
const Choices& ClassChoices() {
  static const Choices* c = new Choices{{"0", "Never"}, {"1", "Always"}, {"2", "Mission default"}};
  return *c;
}

const Choices& WeaponChoices() {
  static const Choices* c =
      new Choices{{"0", "Never"}, {"1", "Always"}, {"2", "Armory only"}, {"3", "Mission default"}};
  return *c;
}

const Choices& SendRateChoices() {
  static const Choices* c = new Choices{
      {"0", "Game default"}, {"32", "32 Hz"}, {"64", "64 Hz (recommended)"}, {"125", "125 Hz"}};
  return *c;
}

// Choices stays empty; SchemaOf fills it where the row's kind needs one.
Option FromRow(const char* file, const Row& row, const std::string& value) {
  Option o;
  o.File = file;
  o.Group = row.group;
  o.Key = row.key;
  o.Label = row.label;
  o.Kind = row.kind;
  o.Max = row.max;
  o.Value = value;
  return o;
}

// The message for `value` when it does not suit `o`; empty when it does.
std::string Invalid(const Option& o, const std::string& value) {
  // Only "0" or "1" pass for a bool; "true" or "on" are rejected.
  if (o.Kind == "bool") {
    if (value == "0" || value == "1") return "";
    return absl::StrFormat("%s: choose on or off", o.Label);
  }
  if (o.Kind == "text") {
    // Length counts bytes. Quote marks, backslashes and control characters (tab and line breaks
    // included) are refused, since kvWrite writes values as given inside quotes or bare on one
    // line.
    bool ok = static_cast<int>(value.size()) <= o.Max;
    for (unsigned char c : value) {
      if (c == '"' || c == '\\' || c < 32) ok = false;
    }
    if (ok) return "";
    return absl::StrFormat("%s: up to %d characters, no quotes", o.Label, o.Max);
  }
  // The value must equal a choice's value exactly: "64" passes for SendRate, "064" does not.
  if (o.Kind == "choice") {
    for (const auto& [v, label] : o.Choices) {
      if (v == value) return "";
    }
    return absl::StrFormat("%s: invalid choice", o.Label);
  }
  // int
  bool ok = !value.empty() && value.size() <= 5;
  // An int is one to five ASCII digits, 0 to 99999; a sign makes it fail, and no per-key range is
  // checked.
  for (unsigned char c : value) {
    if (!absl::ascii_isdigit(c)) ok = false;
  }
  if (ok) return "";
  return absl::StrFormat("%s: enter a whole number", o.Label);
}

// Declared here so optionSchema can use it before its definition below.
absl::StatusOr<std::vector<Option>> SchemaOf(const std::string& cfg_path,
                                             const std::string& ini_path);

}  // namespace

// "max" is left out when it is 0 and "choices" when empty; each choice becomes a two-element array
// of value and label.
Json OptionJson(const Option& o) {
  Json j = Json::object();
  j["file"] = o.File;
  j["group"] = o.Group;
  j["key"] = o.Key;
  j["label"] = o.Label;
  j["kind"] = o.Kind;
  if (o.Max != 0) j["max"] = o.Max;
  if (!o.Choices.empty()) {
    Json choices = Json::array();
    for (const auto& [value, label] : o.Choices) choices.push_back(Json::array({value, label}));
    j["choices"] = std::move(choices);
  }
  j["value"] = o.Value;
  return j;
}

// The paths follow the game folder setting as it is at the moment of the call.
absl::StatusOr<std::vector<Option>> optionSchema() { return SchemaOf(gameCfgPath(), iniPath()); }

namespace {

absl::StatusOr<std::vector<Option>> SchemaOf(const std::string& cfg_path,
                                             const std::string& ini_path) {
  // An unreadable game.cfg fails the whole schema, keeping the error code and adding the file name
  // to the message; an unreadable ini only drops the ini options.
  absl::StatusOr<std::string> cfg = ReadFile(cfg_path);
  if (!cfg.ok()) {
    return absl::Status(cfg.status().code(),
                        absl::StrFormat("cannot read game.cfg: %s", cfg.status().message()));
  }
  std::map<std::string, std::string> values = kvValues(*cfg);
  std::vector<Option> out;
  for (const Row& row : kGameCfgRows) {
    auto it = values.find(row.key);
    if (it != values.end()) out.push_back(FromRow("cfg", row, it->second));
  }

  // std::map iterates in byte order, which is the order classes are shown in.
  for (const auto& [key, value] : values) {
    // "avail_class_" alone has no name to show and is left out.
    if (!absl::StartsWith(key, kClassPrefix) || key.size() == sizeof(kClassPrefix) - 1) continue;
    // The label is the key minus the prefix with its first byte upper-cased: "avail_class_sniper"
    // gives "Sniper".
    std::string label = key.substr(sizeof(kClassPrefix) - 1);
    label[0] = absl::ascii_toupper(static_cast<unsigned char>(label[0]));
    out.push_back({"cfg", "Classes", key, label, "choice", 0, ClassChoices(), value});
  }

  // Weapons are ordered by lower-cased key, unlike classes: byte order puts "avail_wpn_M16" before
  // "avail_wpn_ak47", this order puts ak47 first. The stable sort keeps keys differing only in
  // case in byte order.
  std::vector<std::pair<std::string, std::string>> weapons;
  for (const auto& [key, value] : values) {
    if (absl::StartsWith(key, kWeaponPrefix)) weapons.emplace_back(key, value);
  }
  std::stable_sort(weapons.begin(), weapons.end(), [](const auto& a, const auto& b) {
    return absl::AsciiStrToLower(a.first) < absl::AsciiStrToLower(b.first);
  });
  for (const auto& [key, value] : weapons) {
    out.push_back({"cfg", "Weapons", key, key.substr(sizeof(kWeaponPrefix) - 1), "choice", 0,
                   WeaponChoices(), value});
  }

  // A missing or unreadable ini quietly yields no ini options.
  if (absl::StatusOr<std::string> ini = ReadFile(ini_path); ini.ok()) {
    std::map<std::string, std::string> ini_values = kvValues(*ini);
    for (const Row& row : kIniRows) {
      auto it = ini_values.find(row.key);
      if (it == ini_values.end()) continue;
      Option o = FromRow("ini", row, it->second);
      if (o.Key == "SendRate") o.Choices = SendRateChoices();
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> saveOptions(const std::map<std::string, std::string>& changes,
                                        OptionsWritten* written) {
  // Reset first, so any failure below leaves a zero count and an empty name.
  if (written != nullptr) *written = OptionsWritten{};
  // One reading of the game folder for the whole call, so a folder change in
  // between cannot send the values to other files than they were checked for.
  const std::string cfg_path = gameCfgPath();
  const std::string ini_path = iniPath();
  // The files are read before `changes` is looked at, so a read failure is reported even for an
  // empty request.
  absl::StatusOr<std::vector<Option>> schema = SchemaOf(cfg_path, ini_path);
  if (!schema.ok()) return schema.status();
  if (changes.empty()) return absl::InvalidArgumentError("no changes");

  std::map<std::string, const Option*> by_id;
  // Ids look like "cfg:game_name" or "ini:SendRate"; each points into `schema`, which outlives the
  // map.
  for (const Option& o : *schema) by_id.emplace(o.File + ":" + o.Key, &o);

  std::map<std::string, std::string> cfg_batch, ini_batch;
  // Every change is checked before anything is written, so one bad id or value leaves both files
  // untouched. Values are trimmed first: " 12 " is saved as "12".
  for (const auto& [id, raw] : changes) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      return absl::InvalidArgumentError(absl::StrFormat("%s cannot be changed here", id));
    }
    const Option& o = *it->second;
    std::string value(absl::StripAsciiWhitespace(raw));
    if (std::string msg = Invalid(o, value); !msg.empty()) {
      return absl::InvalidArgumentError(msg);
    }
    (o.File == "cfg" ? cfg_batch : ini_batch)[o.Key] = value;
  }

  // game.cfg is written before the ini. When the ini write fails after game.cfg succeeded,
  // game.cfg keeps its changes and the error is returned.
  std::vector<std::string> backups;
  if (!cfg_batch.empty()) {
    std::string name;
    if (absl::Status s = kvWrite(cfg_path, cfg_batch, &name); !s.ok()) return s;
    backups.push_back(name);
    // `written` counts and names only the game.cfg write.
    if (written != nullptr) *written = {static_cast<int>(cfg_batch.size()), name};
  }
  if (!ini_batch.empty()) {
    std::string name;
    if (absl::Status s = kvWrite(ini_path, ini_batch, &name); !s.ok()) return s;
    backups.push_back(name);
  }
  // The backup names of the files written, joined with ", ": one name, or two when both files
  // changed.
  return absl::StrJoin(backups, ", ");
}

}  // namespace dmk
