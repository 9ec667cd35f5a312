// The simulated game server behind the Remote Admin port: a rotation with a
// current mission, players who join, leave, kill, die and chat, live game
// settings, weapon rules and the chat window. It executes Remote Admin command
// texts and answers in the server's reply forms (replies.h). Not thread-safe:
// the Simulator owns it and guards it with its lock.
#ifndef RATSIM_WORLD_H_
#define RATSIM_WORLD_H_

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

namespace ratsim {

struct WorldOptions {
  int maps = 5;          // missions in the rotation at start (the first is current)
  int players = 0;       // players online at start
  int chat_lines = 0;    // chat lines in the window at start
  int max_players = 64;  // server capacity
  // Ticks the server stays in the menu after MISSION CYCLE (0: changes at once).
  int cycle_menu_ticks = 0;
  // Whether Tick() lets players join, leave, fight and chat at random.
  bool life = false;
  uint64_t seed = 1;
};

struct SimPlayer {
  int index = 0;
  std::string name;
  int team = 1;
  int cls = 0;
  int kills = 0;
  int deaths = 0;
  int ping = 50;
};

struct SimWeapon {
  std::string name;
  std::string state;  // ALWAYS, NEVER or ARMORY
};

class World {
 public:
  explicit World(const WorldOptions& options);

  // Runs one command; `chat_allowed` tells whether the account may chat.
  std::string Execute(absl::string_view command, bool chat_allowed);

  // One step of the server's clock: the map change in progress advances and,
  // with life on, players come and go, score and chat.
  void Tick();

  // Whether the server is between maps (its state reads MENU).
  bool MapChanging() const { return forced_menu_ || menu_ticks_left_ > 0; }
  void SetForcedMenu(bool on) { forced_menu_ = on; }

  // Adds a player (team 1 or 2; 0 picks the smaller team). Returns the index,
  // or -1 when the server is full or the name is taken.
  int AddPlayer(const std::string& name, int team);
  bool RemovePlayer(const std::string& name);
  // killer's kills and victim's deaths go up by one; an empty killer is a
  // death without a killer.
  bool AddKill(const std::string& killer, const std::string& victim);
  // Sets a player's kills and deaths as they are (a map change, a score reset).
  bool SetScore(const std::string& name, int kills, int deaths);
  // A chat line exactly as it shows in the window.
  void AddChatLine(const std::string& line);
  // A line spoken by a player ("Name: text").
  void Say(const std::string& player, const std::string& text);
  // Makes a map file available to MISSION ADD.
  void InstallMap(const std::string& file);

  const std::vector<SimPlayer>& players() const { return players_; }
  const std::vector<std::string>& rotation() const { return rotation_; }
  int current() const { return current_; }
  const std::deque<std::string>& chat() const { return chat_; }
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  const std::vector<SimWeapon>& weapons() const { return weapons_; }

  // The map files the server has installed (first the standard ones).
  static std::vector<std::string> StandardMaps(int n);

 private:
  std::string GetCmd(const std::vector<std::string>& args);
  std::string SetCmd(absl::string_view rest);
  std::string MissionCmd(const std::vector<std::string>& args);
  std::string PlayerCmd(const std::vector<std::string>& args);
  std::string WeaponCmd(const std::vector<std::string>& args);
  std::string ChatCmd(const std::vector<std::string>& args, absl::string_view rest,
                      bool chat_allowed);

  std::string GameState() const;
  std::string MissionList() const;
  std::string PlayerList() const;
  void ChangeMap();
  SimPlayer* FindPlayer(const std::string& name);
  SimPlayer* PlayerByIndex(absl::string_view index);
  int FreeIndex() const;
  std::string NewPlayerName();
  void RandomEvent();

  WorldOptions options_;
  std::mt19937_64 rng_;
  std::vector<std::string> installed_;
  std::vector<std::string> rotation_;
  int current_ = 0;  // position in rotation_
  int next_ = -1;    // position chosen by SETNEXT, -1 for the following one
  int menu_ticks_left_ = 0;
  bool forced_menu_ = false;
  int seconds_left_ = 20 * 60;
  std::vector<SimPlayer> players_;
  std::set<std::string> banned_;  // lower-case names
  std::deque<std::string> chat_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<SimWeapon> weapons_;
  int name_counter_ = 0;
};

}  // namespace ratsim

#endif  // RATSIM_WORLD_H_
