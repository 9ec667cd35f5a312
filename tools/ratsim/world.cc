/*
 * Models a running game server for the simulator: a map rotation drawn from installed maps,
 * settings, weapon states, a player table and a bounded chat window, all seeded in the constructor
 * and changed through Execute or direct calls. Execute splits a command into words, picks a
 * handler by the first word and returns reply text built from the replies.h formats. Tick advances
 * time: it counts down a pending map change, runs down the round clock and, when life is on,
 * applies one random event. World does no locking itself; Simulator holds its mutex around every
 * call.
 */
#include "ratsim/world.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "ratsim/replies.h"

namespace ratsim {

namespace {

namespace r = replies;

// The chat window the server keeps.
constexpr size_t kChatWindowLines = 30;

// 44 named maps; StandardMaps falls back to numbered custom names after them.
constexpr const char* kMapNames[] = {
    "VrK_CQB_TR",       "Shadow_Valley",   "Desert_Crossing",  "Harbour_Assault", "Jungle_Fever",
    "Kula_Ridge",       "Rice_Terraces",   "Monsoon_Rising",   "Old_Temple",      "Firebase_Bravo",
    "Island_Hopping",   "River_Delta",     "Night_Raid",       "Volcano_Summit",  "Coastal_Strike",
    "Village_Sweep",    "Bridge_Too_Far",  "Mountain_Pass",    "Oil_Rig",         "Airfield_Siege",
    "Swamp_Thing",      "Tunnel_Rats",     "Canyon_Run",       "Pirate_Cove",     "Radar_Station",
    "Supply_Line",      "Rebel_Camp",      "Tea_Plantation",   "Crash_Site",      "Border_Patrol",
    "Silent_Dawn",      "Typhoon_Alley",   "Hill_Of_Angels",   "Mangrove_Maze",   "Outpost_Echo",
    "Fishing_Village",  "Ridge_Runner",    "Lighthouse_Point", "Dam_Buster",      "Rubber_Farm",
    "Sniper_Alley_CTF", "Kopi_Luwak_KOTH", "Sumatra_TDM",      "Borneo_AAS",
};

// 24 base names; NewPlayerName adds a round suffix once they are all used.
constexpr const char* kCallsigns[] = {
    "Viper",  "Ghost",  "Hawk",   "Raven", "Cobra",  "Falcon",  "Wolf",   "Tiger",
    "Shadow", "Blaze",  "Reaper", "Nomad", "Ranger", "Spectre", "Bishop", "Maverick",
    "Havoc",  "Jester", "Outlaw", "Rogue", "Sarge",  "Tank",    "Diesel", "Gunner",
};

constexpr const char* kChatter[] = {
    "gg",
    "nice shot",
    "anyone in the chopper?",
    "cover me",
    "lol",
    "need ammo",
    "where is the enemy",
    "!help",
    "!map",
    "!next",
    "!stats",
    "push the flag",
    "sniper on the hill",
    "good game all",
    "rtv?",
    "!top",
};

struct WeaponSeed {
  const char* name;
  const char* state;
};
// Seed order fixes weapon numbering: WEAPON LIST and WEAPON SET use the position here plus 1.
constexpr WeaponSeed kWeapons[] = {
    {"M16A2", "ALWAYS"},
    {"M4 Carbine", "ALWAYS"},
    {"CAR-15", "ALWAYS"},
    {"M249 SAW", "ARMORY"},
    {"M60", "ARMORY"},
    {"AK-47", "ALWAYS"},
    {"AK-74", "ALWAYS"},
    {"RPK", "ARMORY"},
    {"PKM", "ARMORY"},
    {"Dragunov SVD", "ARMORY"},
    {"M21", "ARMORY"},
    {"M24", "ARMORY"},
    {"Barrett .50", "NEVER"},
    {"M203", "ARMORY"},
    {"RPG-7", "ARMORY"},
    {"LAW", "ARMORY"},
    {"Stinger", "NEVER"},
    {"Claymore", "ARMORY"},
    {"Satchel Charge", "ARMORY"},
    {"Frag Grenade", "ALWAYS"},
    {"Smoke Grenade", "ALWAYS"},
    {"Knife", "ALWAYS"},
};

struct SettingSeed {
  const char* name;
  const char* value;
};
// GameState reads GameType from this table, so SET GameType changes the GAMESTATE reply.
constexpr SettingSeed kSettings[] = {
    {"ServerName", "Sim Island Ops"},
    {"GameType", "Team Deathmatch"},
    {"MaxPlayers", "64"},
    {"FriendlyFire", "0"},
    {"FriendlyTags", "1"},
    {"Tracers", "1"},
    {"FatBullets", "0"},
    {"OneShotKill", "0"},
    {"TeamTriggerClaymore", "1"},
    {"DoMinPingCheck", "0"},
    {"DoMaxPingCheck", "0"},
    {"AutoBalanceOnRecycle", "1"},
    {"PuntVote", "1"},
    {"ChangeTeam", "1"},
    {"MaxFriendlyKills", "5"},
    {"ArmoryTimer", "60"},
    {"StartDelay", "15"},
    {"MinPing", "0"},
    {"MaxPing", "400"},
    {"KillLimit", "100"},
    {"KOTHLimit", "600"},
    {"VoteNumPlayersReq", "4"},
    {"ChangeTeamInterval", "120"},
    {"ChangeTeamPenalty", "30"},
    {"ChangeTeamDelay", "10"},
    {"VotePercent", "0.66"},
};

std::string Lower(absl::string_view s) { return absl::AsciiStrToLower(s); }

// The text after the first `words` words of `command`.
absl::string_view RestAfterWords(absl::string_view command, int words) {
  // With words 2, "CHAT SEND  hello  world " gives "hello  world": leading words are skipped,
  // inner spacing is kept and trailing space is trimmed.
  absl::string_view s = absl::StripLeadingAsciiWhitespace(command);
  for (int i = 0; i < words; ++i) {
    const size_t end = s.find_first_of(" \t");
    // Fewer words than requested yields an empty remainder.
    if (end == absl::string_view::npos) return "";
    s = absl::StripLeadingAsciiWhitespace(s.substr(end));
  }
  return absl::StripTrailingAsciiWhitespace(s);
}

}  // namespace

std::vector<std::string> World::StandardMaps(int n) {
  std::vector<std::string> maps;
  for (int i = 0; i < n; ++i) {
    constexpr int kNamed = sizeof(kMapNames) / sizeof(kMapNames[0]);
    // Index 44 is past the named list, giving "Custom_Map_01.bms".
    maps.push_back(i < kNamed ? absl::StrCat(kMapNames[i], ".bms")
                              : absl::StrFormat("Custom_Map_%02d.bms", i - kNamed + 1));
  }
  return maps;
}

World::World(const WorldOptions& options) : options_(options), rng_(options.seed) {
  // At least 48 maps are installed and always 8 more than the rotation uses, so MISSION ADD has
  // spare maps to choose from.
  installed_ = StandardMaps(std::max(options.maps + 8, 48));
  rotation_.assign(installed_.begin(), installed_.begin() + std::max(options.maps, 0));
  for (const SettingSeed& s : kSettings) settings_.emplace_back(s.name, s.value);
  for (const WeaponSeed& w : kWeapons) weapons_.push_back(SimWeapon{w.name, w.state});
  // Players beyond max_players are refused by AddPlayer, but each attempt still uses up a
  // generated name.
  for (int i = 0; i < options.players; ++i) AddPlayer(NewPlayerName(), 0);
  for (int i = 0; i < options.chat_lines; ++i) {
    if (players_.empty()) {
      AddChatLine(absl::StrFormat("Server: message %d", i + 1));
    } else {
      // Line i is spoken by player i modulo the player count, using chatter line i modulo 16.
      const SimPlayer& p = players_[static_cast<size_t>(i) % players_.size()];
      Say(p.name, kChatter[static_cast<size_t>(i) % std::size(kChatter)]);
    }
  }
}

std::string World::Execute(absl::string_view command, bool chat_allowed) {
  // Splits on spaces and tabs, skipping empties, so repeated whitespace does not produce empty
  // arguments.
  std::vector<std::string> args =
      absl::StrSplit(command, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  if (args.empty()) return absl::StrFormat(r::kUnknownCommand, "");
  const std::string verb = absl::AsciiStrToUpper(args[0]);
  if (verb == "GET") return GetCmd(args);
  // SET gets the raw remainder rather than the split words, so a value with spaces such as "Sim
  // Ops" survives intact.
  if (verb == "SET") return SetCmd(RestAfterWords(command, 1));
  if (verb == "MISSION") return MissionCmd(args);
  if (verb == "PLAYER") return PlayerCmd(args);
  if (verb == "WEAPON") return WeaponCmd(args);
  // CHAT gets the text after "CHAT SEND" with its spacing kept.
  if (verb == "CHAT") return ChatCmd(args, RestAfterWords(command, 2), chat_allowed);
  // Echoes the whole command as typed, not just its verb.
  return absl::StrFormat(r::kUnknownCommand, std::string(command));
}

std::string World::GetCmd(const std::vector<std::string>& args) {
  const std::string what = args.size() > 1 ? absl::AsciiStrToUpper(args[1]) : "";
  if (what == "GAMESTATE") return GameState();
  if (what == "GAMESETTINGS") {
    std::vector<std::string> lines;
    for (const auto& [name, value] : settings_) lines.push_back(absl::StrCat(name, " = ", value));
    return absl::StrJoin(lines, "\n");
  }
  return r::kGetUsage;
}

std::string World::GameState() const {
  if (MapChanging()) {
    return absl::StrCat(absl::StrFormat(r::kStateLine, r::kStateMenu), "\n", r::kLoadingLine);
  }
  std::string game_type;
  for (const auto& [name, value] : settings_) {
    if (name == "GameType") game_type = value;
  }
  return absl::StrJoin(
      {absl::StrFormat(r::kStateLine, r::kStatePlaying),
       absl::StrFormat(r::kGameTypeLine, game_type),
       absl::StrFormat(r::kPlayersLine, static_cast<int>(players_.size()), options_.max_players),
       absl::StrFormat(r::kTimeLeftLine, seconds_left_ / 60, seconds_left_ % 60)},
      "\n");
}

std::string World::SetCmd(absl::string_view rest) {
  const size_t space = rest.find_first_of(" \t");
  // "SET KillLimit" with no value has no whitespace after trimming and gets the usage line.
  if (space == absl::string_view::npos) return r::kSetUsage;
  const std::string name(rest.substr(0, space));
  const std::string value(absl::StripAsciiWhitespace(rest.substr(space)));
  for (auto& [key, current] : settings_) {
    // Setting names match in any case; the reply and the table keep the stored spelling.
    if (absl::EqualsIgnoreCase(key, name)) {
      current = value;
      return absl::StrFormat(r::kSetDone, key, value);
    }
  }
  return absl::StrFormat(r::kSetUnknown, name);
}

std::string World::MissionList() const {
  // With no SETNEXT, next is the entry after the current one, wrapping: with 3 entries and
  // current_ 2, next is 0, shown as "1:".
  const int next =
      next_ >= 0 ? next_
                 : (rotation_.empty() ? -1 : (current_ + 1) % static_cast<int>(rotation_.size()));
  std::vector<std::string> lines;
  for (size_t i = 0; i < rotation_.size(); ++i) {
    std::string line = absl::StrFormat(r::kMissionLine, static_cast<int>(i) + 1, rotation_[i]);
    // When next equals current, as in a one-entry rotation, only the current marker is shown.
    if (static_cast<int>(i) == current_) {
      line += r::kMissionCurrentMark;
    } else if (static_cast<int>(i) == next) {
      line += r::kMissionNextMark;
    }
    lines.push_back(line);
  }
  return absl::StrJoin(lines, "\n");
}

std::string World::MissionCmd(const std::vector<std::string>& args) {
  const std::string sub = args.size() > 1 ? absl::AsciiStrToUpper(args[1]) : "";
  if (sub == "LIST") return MissionList();
  if (sub == "CYCLE") {
    if (rotation_.empty()) return r::kMissionEmpty;
    // The target is shown in the reply now; ChangeMap works it out again when the change happens.
    const int target = next_ >= 0 ? next_ : (current_ + 1) % static_cast<int>(rotation_.size());
    const std::string reply = absl::StrFormat(r::kMissionCycling, rotation_[target]);
    if (options_.cycle_menu_ticks > 0) {
      // With a menu delay the change happens on the tick that brings the countdown to zero;
      // otherwise it happens at once.
      menu_ticks_left_ = options_.cycle_menu_ticks;
    } else {
      ChangeMap();
    }
    return reply;
  }
  // ADD, REMOVE and SETNEXT all need a third word.
  if (args.size() < 3) return r::kMissionUsage;
  if (sub == "ADD") {
    for (const std::string& file : installed_) {
      if (absl::EqualsIgnoreCase(file, args[2])) {
        // Stores the installed spelling, not the typed one; an entry already in the rotation is
        // added again.
        rotation_.push_back(file);
        return absl::StrFormat(r::kMissionAdded, file);
      }
    }
    return absl::StrFormat(r::kMissionNotFound, args[2]);
  }
  int index = 0;
  // Indices are 1-based as shown by MISSION LIST; pos below is the 0-based position.
  if (!absl::SimpleAtoi(args[2], &index) || index < 1 ||
      index > static_cast<int>(rotation_.size())) {
    return absl::StrFormat(r::kMissionBadIndex, args[2]);
  }
  const int pos = index - 1;
  if (sub == "REMOVE") {
    if (pos == current_) return r::kMissionRemoveCurrent;
    const std::string file = rotation_[pos];
    rotation_.erase(rotation_.begin() + pos);
    // Later positions shift down one: with current_ 3, removing position 1 makes current_ 2, and a
    // next_ of 4 becomes 3.
    if (pos < current_) --current_;
    if (next_ == pos) {
      // Removing the chosen next mission falls back to the default of current plus one.
      next_ = -1;
    } else if (next_ > pos) {
      --next_;
    }
    return absl::StrFormat(r::kMissionRemoved, file);
  }
  if (sub == "SETNEXT") {
    next_ = pos;
    return absl::StrFormat(r::kMissionNextSet, rotation_[pos]);
  }
  return r::kMissionUsage;
}

void World::ChangeMap() {
  if (rotation_.empty()) return;
  // A SETNEXT choice wins; without one the rotation advances by one and wraps, and next_ is
  // cleared for the new round.
  current_ = next_ >= 0 ? next_ : (current_ + 1) % static_cast<int>(rotation_.size());
  next_ = -1;
  // A fresh round of 20 minutes, 1200 seconds, with every player's kills and deaths zeroed.
  seconds_left_ = 20 * 60;
  for (SimPlayer& p : players_) p.kills = p.deaths = 0;
}

std::string World::PlayerList() const {
  std::vector<std::string> lines = {
      absl::StrFormat(r::kPlayerHeader, "NAME", "IDX", "TEAM", "CLASS", "KILLS", "DEATHS", "PING"),
      absl::StrFormat(r::kPlayerRow, r::kHostName, 0, 0, 0, 0, 0, 0)};
  for (const SimPlayer& p : players_) {
    lines.push_back(
        absl::StrFormat(r::kPlayerRow, p.name, p.index, p.team, p.cls, p.kills, p.deaths, p.ping));
  }
  return absl::StrJoin(lines, "\n");
}

std::string World::PlayerCmd(const std::vector<std::string>& args) {
  const std::string sub = args.size() > 1 ? absl::AsciiStrToUpper(args[1]) : "";
  if (sub == "LIST") return PlayerList();
  if (args.size() < 3 ||
      (sub != "PUNT" && sub != "BAN" && sub != "SWAPTEAM" && sub != "KILL" && sub != "ZEROSCORE")) {
    return r::kPlayerUsage;
  }
  // Players are found by their index field, not by list position.
  SimPlayer* p = PlayerByIndex(args[2]);
  if (p == nullptr) return absl::StrFormat(r::kPlayerBadIndex, args[2]);
  // The name is copied first because RemovePlayer erases the player p points to.
  const std::string name = p->name;
  if (sub == "PUNT" || sub == "BAN") {
    // Banned names are stored in lower case; NewPlayerName skips them in any case.
    if (sub == "BAN") banned_.insert(Lower(name));
    RemovePlayer(name);
    return sub == "BAN" ? absl::StrFormat(r::kPlayerBanned, name)
                        : absl::StrFormat(r::kPlayerPunted, name);
  }
  if (sub == "SWAPTEAM") {
    // Team 1 goes to 2 and any other team, including 0, goes to 1.
    p->team = p->team == 1 ? 2 : 1;
    return absl::StrFormat(r::kPlayerSwapped, name, p->team);
  }
  if (sub == "KILL") {
    // Only the death count rises; no one gets the kill.
    ++p->deaths;
    return absl::StrFormat(r::kPlayerKilled, name);
  }
  // ZEROSCORE is the only sub-command left at this point.
  p->kills = p->deaths = 0;
  return absl::StrFormat(r::kPlayerZeroed, name);
}

std::string World::WeaponCmd(const std::vector<std::string>& args) {
  const std::string sub = args.size() > 1 ? absl::AsciiStrToUpper(args[1]) : "";
  if (sub == "LIST") {
    std::vector<std::string> lines;
    for (size_t i = 0; i < weapons_.size(); ++i) {
      lines.push_back(absl::StrFormat(r::kWeaponLine, static_cast<int>(i) + 1, weapons_[i].name,
                                      weapons_[i].state));
    }
    return absl::StrJoin(lines, "\n");
  }
  if (sub != "SET" || args.size() < 4) return r::kWeaponUsage;
  std::string state = absl::AsciiStrToUpper(args[3]);
  // The ARMOURY spelling is accepted and stored as ARMORY.
  if (state == "ARMOURY") state = "ARMORY";
  if (state != "ALWAYS" && state != "NEVER" && state != "ARMORY") return r::kWeaponUsage;
  // ALL is matched in any case and sets every weapon to the same state.
  if (absl::EqualsIgnoreCase(args[2], "ALL")) {
    for (SimWeapon& w : weapons_) w.state = state;
    return absl::StrFormat(r::kWeaponAllSet, state);
  }
  int index = 0;
  if (!absl::SimpleAtoi(args[2], &index) || index < 1 ||
      index > static_cast<int>(weapons_.size())) {
    return absl::StrFormat(r::kWeaponBadIndex, args[2]);
  }
  weapons_[index - 1].state = state;
  return absl::StrFormat(r::kWeaponSet, weapons_[index - 1].name, state);
}

std::string World::ChatCmd(const std::vector<std::string>& args, absl::string_view rest,
                           bool chat_allowed) {
  const std::string sub = args.size() > 1 ? absl::AsciiStrToUpper(args[1]) : "";
  // Usage is checked before rights, so a malformed CHAT gets the usage line even from an account
  // without chat rights.
  if (sub != "GET" && sub != "SEND") return r::kChatUsage;
  if (!chat_allowed) return absl::StrFormat(r::kAccessDenied, r::kChatRight);
  if (sub == "GET") {
    std::vector<std::string> lines(chat_.begin(), chat_.end());
    // GET returns the whole window followed by a count line; an empty window gives only "OK - 0
    // chat lines".
    lines.push_back(absl::StrFormat(r::kChatCount, static_cast<int>(chat_.size())));
    return absl::StrJoin(lines, "\n");
  }
  // SEND with no text after it gets the usage line and adds nothing.
  if (rest.empty()) return r::kChatUsage;
  AddChatLine(std::string(rest));
  return r::kChatSent;
}

void World::Tick() {
  // The map changes on the tick that takes the countdown from 1 to 0; ticks while MapChanging
  // reports true stop the round clock and random events.
  if (menu_ticks_left_ > 0 && --menu_ticks_left_ == 0) ChangeMap();
  if (MapChanging()) return;
  if (seconds_left_ > 0) --seconds_left_;
  if (options_.life) RandomEvent();
}

void World::RandomEvent() {
  std::uniform_int_distribution<int> roll(0, 99);
  // The ranges are tried in turn, and a failed condition falls through to the next one: r=3 on a
  // full server removes a player, and r=50 with one player sends a chat line.
  const int r = roll(rng_);
  if (r < 6 && static_cast<int>(players_.size()) < options_.max_players) {
    AddPlayer(NewPlayerName(), 0);
  } else if (r < 9 && !players_.empty()) {
    RemovePlayer(players_[rng_() % players_.size()].name);
  } else if (r < 70 && players_.size() >= 2) {
    SimPlayer& killer = players_[rng_() % players_.size()];
    SimPlayer& victim = players_[rng_() % players_.size()];
    // Picking the same player twice records nothing rather than a self-kill.
    if (&killer != &victim) {
      ++killer.kills;
      ++victim.deaths;
    }
  } else if (r < 85 && !players_.empty()) {
    Say(players_[rng_() % players_.size()].name, kChatter[rng_() % std::size(kChatter)]);
  }
  for (SimPlayer& p : players_) {
    // Each ping drifts by -10 to +10 per event and stays within 20 to 350.
    p.ping = std::clamp(p.ping + static_cast<int>(rng_() % 21) - 10, 20, 350);
  }
}

int World::FreeIndex() const {
  // Returns the lowest positive index not in use: with players at 1, 2 and 4 it returns 3.
  for (int i = 1;; ++i) {
    bool used = false;
    for (const SimPlayer& p : players_) used = used || p.index == i;
    if (!used) return i;
  }
}

std::string World::NewPlayerName() {
  for (;;) {
    const int n = name_counter_++;
    const size_t k = static_cast<size_t>(n) % std::size(kCallsigns);
    const int round = n / static_cast<int>(std::size(kCallsigns));
    // Counter 25 gives the second callsign with suffix "_1"; names already in play or banned are
    // skipped.
    std::string name = round == 0 ? kCallsigns[k] : absl::StrFormat("%s_%d", kCallsigns[k], round);
    if (FindPlayer(name) == nullptr && !banned_.count(Lower(name))) return name;
  }
}

int World::AddPlayer(const std::string& name, int team) {
  // Refuses empty names, a full server and a name already present, returning -1.
  if (name.empty() || static_cast<int>(players_.size()) >= options_.max_players ||
      FindPlayer(name) != nullptr) {
    return -1;
  }
  if (team != 1 && team != 2) {
    int team1 = 0;
    for (const SimPlayer& p : players_) team1 += p.team == 1 ? 1 : 0;
    // Team 0 or any other value auto-balances: an empty server gives team 1, and 3 players with 2
    // on team 1 give team 2.
    team = team1 * 2 <= static_cast<int>(players_.size()) ? 1 : 2;
  }
  SimPlayer p;
  p.index = FreeIndex();
  p.name = name;
  p.team = team;
  // Class is 0 to 5 and the starting ping 30 to 149, both from the world's generator.
  p.cls = static_cast<int>(rng_() % 6);
  p.ping = 30 + static_cast<int>(rng_() % 120);
  players_.push_back(p);
  return p.index;
}

bool World::RemovePlayer(const std::string& name) {
  for (auto it = players_.begin(); it != players_.end(); ++it) {
    // Names match exactly, letter case included, as in FindPlayer.
    if (it->name == name) {
      players_.erase(it);
      return true;
    }
  }
  return false;
}

bool World::AddKill(const std::string& killer, const std::string& victim) {
  SimPlayer* v = FindPlayer(victim);
  // An empty killer records a death with no kill; a named killer who is absent fails the whole
  // call with nothing changed.
  SimPlayer* k = killer.empty() ? nullptr : FindPlayer(killer);
  if (v == nullptr || (!killer.empty() && k == nullptr)) return false;
  if (k != nullptr) ++k->kills;
  ++v->deaths;
  return true;
}

bool World::SetScore(const std::string& name, int kills, int deaths) {
  SimPlayer* p = FindPlayer(name);
  if (p == nullptr) return false;
  p->kills = kills;
  p->deaths = deaths;
  return true;
}

void World::AddChatLine(const std::string& line) {
  chat_.push_back(line);
  while (chat_.size() > kChatWindowLines) chat_.pop_front();
}

void World::Say(const std::string& player, const std::string& text) {
  AddChatLine(absl::StrFormat(r::kChatPlayerLine, player, text));
}

void World::InstallMap(const std::string& file) {
  for (const std::string& f : installed_) {
    // A file already installed, in any letter case, is not added twice.
    if (absl::EqualsIgnoreCase(f, file)) return;
  }
  installed_.push_back(file);
}

SimPlayer* World::FindPlayer(const std::string& name) {
  for (SimPlayer& p : players_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

SimPlayer* World::PlayerByIndex(absl::string_view index) {
  int i = 0;
  // Non-numeric input finds no player.
  if (!absl::SimpleAtoi(index, &i)) return nullptr;
  for (SimPlayer& p : players_) {
    if (p.index == i) return &p;
  }
  return nullptr;
}

}  // namespace ratsim
