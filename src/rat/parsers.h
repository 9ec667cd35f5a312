// Reading Remote Admin replies: the rows of MISSION LIST, PLAYER LIST and
// WEAPON LIST, the GET GAMESETTINGS values, the CHAT GET lines and the game
// state word, plus cleanChat, which makes any text safe to send as chat.
// Parsers never fail: lines that do not fit are skipped.
#ifndef DMK_RAT_PARSERS_H_
#define DMK_RAT_PARSERS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/json_util.h"

namespace dmk {

// One entry of the server's rotation.
struct Mission {
  int64_t Index = 0;  // the server's number, used in MISSION REMOVE / SETNEXT
  std::string File;   // map file name as listed, ending in .bms
  std::string Name;   // File without .bms, underscores as spaces
  bool Current = false;

  bool operator==(const Mission&) const = default;
};

// One row of the player list.
struct Player {
  int64_t Index = 0;  // the server's number, used in the PLAYER commands
  std::string Name;   // inner runs of white space reduced to one space
  int64_t Team = 0;
  int64_t Class = 0;
  int64_t Kills = 0;
  int64_t Deaths = 0;
  int64_t Ping = 0;

  bool operator==(const Player&) const = default;
};

// One row of the weapon list.
struct Weapon {
  int64_t Index = 0;  // used in WEAPON SET
  std::string Name;
  std::string State;  // "ALWAYS", "NEVER" or "ARMORY"

  bool operator==(const Weapon&) const = default;
};

// JSON forms with the members in declared order ("index", "file", ...).
void to_json(Json& j, const Mission& m);
void to_json(Json& j, const Player& p);
void to_json(Json& j, const Weapon& w);

// Chat lines kept from a CHAT GET reply (the newest ones).
inline constexpr size_t kChatWindow = 30;
// Longest chat text, in Unicode code points.
inline constexpr size_t kChatMaxChars = 59;

std::vector<Mission> parseMissions(const std::string& reply);
std::vector<Player> parsePlayers(const std::string& reply);
// Setting name to value; a later line of the same name wins.
std::map<std::string, std::string> parseSettings(const std::string& reply);
std::vector<Weapon> parseWeapons(const std::string& reply);
// Message lines without the server's status lines, at most the last 30.
std::vector<std::string> parseChat(const std::string& reply);

// The first non-blank line, trimmed; "(no answer)" when there is none.
std::string firstLine(const std::string& reply);

// Control characters become spaces, white space is trimmed from both ends and
// the text is cut to 59 code points (never inside a UTF-8 sequence; a byte
// that is not valid UTF-8 counts as one character).
std::string cleanChat(const std::string& text);

// The word after "Current State =" in a GET GAMESTATE reply; "" when absent.
std::string gameStateWord(const std::string& reply);

}  // namespace dmk

#endif  // DMK_RAT_PARSERS_H_
