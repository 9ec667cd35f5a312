// The program's own settings: one shared Config record, read through getConf
// (a deep copy) and changed through updateConf (change under the settings
// lock, then save to config.json in the data folder).
#ifndef DMK_CONFIG_CONFIG_H_
#define DMK_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "config/json_util.h"

namespace dmk {

inline constexpr char kDisplayName[] = "Dunmark";
inline constexpr char kVersion[] = "1.0.0-beta.1";

struct BotConfig {
  bool Welcome = false;
  std::string WelcomeText = "Welcome {name}! Type !help in chat (T)";
  bool Commands = false;
  std::vector<std::string> Rules = {"Play as a team. No team killing.",
                                    "Respect the admins and other players."};
  bool Voting = false;
  int64_t VotePercent = 60;
  bool Filter = false;
  std::vector<std::string> Words;
  int64_t FilterKick = 3;
  bool Streaks = false;
  std::string StreakSteps = "10,20,30,50";
  bool Stats = true;

  bool operator==(const BotConfig&) const = default;
};

struct Config {
  std::string JODir;
  std::string RATHost;
  int64_t RATPort = 40000;
  std::string RATUser = "admin";
  bool LANAccess = false;
  int64_t WebPort = 8787;
  std::vector<std::string> Rotation;
  bool ShuffleFill = true;
  bool SetupDone = false;
  bool MsgEnabled = false;
  int64_t MsgInterval = 5;
  std::vector<std::string> Messages = {"Welcome! Play fair, have fun."};
  std::map<std::string, std::vector<std::string>> Presets;
  BotConfig Bot;

  bool operator==(const Config&) const = default;
};

// A complete copy of the shared record; it shares no storage with it.
Config getConf();

// Applies `change` to the shared record under the settings lock, then saves.
// The change stays in memory when the save fails. `change` must not call back
// into this unit and must not block.
absl::Status updateConf(const std::function<void(Config&)>& change);

// Counts the changes of the shared record (bumped under the settings lock),
// for readers that keep something built from it.
uint64_t confChanges();

// Writes the shared record to config.json (whole-file, crash-safe). Saves are
// serialised, so the file always ends up holding the last completed change.
absl::Status saveConfig();

// Reads config.json onto the defaults at start; never fails (see config.cc).
void loadConfig();

// The full path of config.json in the data folder.
std::string configPath();

// The settings file text of `c`: two-space indentation, members in declared
// order, "presets" left out when empty, empty lists as null.
std::string ConfigFileText(const Config& c);

// Decodes settings JSON onto `c` the way loadConfig does: unknown members are
// ignored, members of the wrong type keep their values, names match in any
// letter case. Returns false when `text` is not valid JSON (c is unchanged).
bool DecodeConfigText(std::string_view text, Config* c);

// The JSON form of the bot settings, members in stored order, empty lists as
// null.
Json BotConfigJson(const BotConfig& b);

// The members of a bot settings object, for decoding one into `b`.
JsonFields BotConfigFields(BotConfig* b);

// Resets the shared record to the defaults. For tests only.
void ResetConfigForTesting();

}  // namespace dmk

#endif  // DMK_CONFIG_CONFIG_H_
