/*
 * Handles one chat line for the bot, always under the bot lock that botPoll holds. speaker finds
 * which present player wrote the line. botChat applies the word filter, then a per-player command
 * gap, then the commands and the two votes; it speaks through `say` and returns Remote Admin
 * commands for the caller to append and send. parseSteps, norm and findMission read the streak
 * steps and match a typed map name against the rotation.
 */
#include "bot/bot_chat.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "bot/stats.h"
#include "server/activity_log.h"

namespace dmk {
namespace {

// Per player: a "!" line within 3 s of the last accepted one is ignored and does not move the
// stamp.
constexpr absl::Duration kCommandGap = absl::Seconds(3);

// Votes needed among `players` player rows with the share `percent`.
int64_t VotesNeeded(size_t players, int64_t percent) {
  const int64_t share = std::clamp<int64_t>(percent, 10, 100);
  const int64_t n = static_cast<int64_t>(players);
  // Rounds up: 7 players at 60% need (420 + 99) / 100 = 5. The share is clamped to 10..100, and at
  // least one vote is always needed, even with no players.
  return std::max<int64_t>(1, (n * share + 99) / 100);
}

// The row named by "!next": the voted map, else the one after the current.
const Mission* NextMission(const BotState& s, const std::vector<Mission>& missions, int64_t current)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  if (missions.empty()) return nullptr;
  // A voted index missing from the list falls through to the map after the current one.
  if (s.votedNext != -1) {
    for (const Mission& m : missions) {
      if (m.Index == s.votedNext) return &m;
    }
  }
  for (size_t i = 0; i < missions.size(); ++i) {
    // Wraps from the last row to the first; a current index not in the list gives the first row.
    if (missions[i].Index == current) return &missions[(i + 1) % missions.size()];
  }
  return &missions.front();
}

// The row to kick for `name`: the exact name first, then any letter case.
const Player* KickTarget(const std::vector<Player>& players, const std::string& name) {
  for (const Player& p : players) {
    if (p.Name == name) return &p;
  }
  for (const Player& p : players) {
    if (absl::EqualsIgnoreCase(p.Name, name)) return &p;
  }
  return nullptr;
}

// The word filter; true when a word matched (the line is then done).
// `rec` is the speaker's record, under the bot lock held by the caller.
bool Filter(botPlayer& rec, const std::string& name, const std::string& lower,
            const std::vector<Player>& players, const SayFn& say, const BotConfig& conf,
            std::vector<std::string>* cmds) {
  bool hit = false;
  for (const std::string& raw : conf.Words) {
    // Words are trimmed and lowered and matched as substrings of the lowered line.
    const std::string word = absl::AsciiStrToLower(absl::StripAsciiWhitespace(raw));
    if (!word.empty() && absl::StrContains(lower, word)) {
      hit = true;
      break;
    }
  }
  if (!hit) return false;
  ++rec.warned;
  // Example with FilterKick 3: the first two hits warn "(1/3)" and "(2/3)", and the third sends
  // PLAYER PUNT. If no row or no index of 1 or more is found, nothing is said, but the line still
  // counts as handled.
  if (conf.FilterKick > 0 && rec.warned >= conf.FilterKick) {
    const Player* target = KickTarget(players, name);
    if (target == nullptr || target->Index < 1) return true;
    say(absl::StrCat(name, " was kicked for bad language."));
    logf(LogKind::kOk, "Bot kicked %s for bad language", name);
    cmds->push_back(absl::StrFormat("PLAYER PUNT %d", target->Index));
  } else if (conf.FilterKick > 0) {
    say(absl::StrFormat("%s, watch your language (%d/%d)", name, rec.warned, conf.FilterKick));
  } else {
    say(absl::StrCat(name, ", watch your language"));
  }
  return true;
}

int64_t CountPresent(const BotState& s, const std::set<std::string>& names)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  int64_t n = 0;
  // Votes from players who left are kept in the set but not counted.
  for (const std::string& key : names) n += s.botPlayers.contains(key) ? 1 : 0;
  return n;
}

}  // namespace

Spoken speaker(const std::string& line, const std::vector<Player>& players) {
  const Player* best = nullptr;
  for (const Player& p : players) {
    if (p.Name.empty()) continue;
    if (line.size() < p.Name.size() + 2) continue;
    if (line.compare(0, p.Name.size(), p.Name) != 0) continue;
    // Needs the name followed by ": " at the start. When several names fit, as "Max" and "Max: X"
    // for the line "Max: X: hi", the longest wins.
    if (line.compare(p.Name.size(), 2, ": ") != 0) continue;
    if (best == nullptr || p.Name.size() > best->Name.size()) best = &p;
  }
  if (best == nullptr) return {};
  return {best->Name, std::string(absl::StripAsciiWhitespace(
                          absl::string_view(line).substr(best->Name.size() + 2)))};
}

std::vector<std::string> botChat(BotState& s, const std::string& name, const std::string& text,
                                 const std::vector<Player>& players, int64_t current,
                                 const SayFn& say, const BotConfig& conf,
                                 const std::vector<Mission>& missions) {
  std::vector<std::string> cmds;
  const std::string key = statKey(name);
  auto found = s.botPlayers.find(key);
  // A speaker with no record under its statKey gets nothing, not even the filter.
  if (found == s.botPlayers.end()) return cmds;
  botPlayer& rec = found->second;
  const std::string lower = absl::AsciiStrToLower(text);
  // The filter checks every line, commands or not, and a hit ends the line.
  if (conf.Filter && Filter(rec, name, lower, players, say, conf, &cmds)) return cmds;

  if (!absl::StartsWith(lower, "!")) return cmds;
  if (!conf.Commands && !conf.Voting) return cmds;
  const absl::Time now = botClock();
  // The stamp is set before the command is recognised, so an unknown "!foo" also uses up the gap.
  if (rec.lastCmd.has_value() && now - *rec.lastCmd < kCommandGap) return cmds;
  rec.lastCmd = now;

  const std::vector<absl::string_view> words =
      absl::StrSplit(lower, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  const std::string word = words.empty() ? "" : std::string(words.front());
  std::string arg;
  {
    // The command word comes from the lowered text, while the argument keeps the original case,
    // trimmed, from the first space or tab onward.
    absl::string_view rest = absl::StripLeadingAsciiWhitespace(text);
    const size_t end = rest.find_first_of(" \t");
    arg = end == absl::string_view::npos
              ? ""
              : std::string(absl::StripAsciiWhitespace(rest.substr(end)));
  }
  // Based on this poll's player rows, not on the count of recorded players.
  const int64_t needed = VotesNeeded(players.size(), conf.VotePercent);

  if (word == "!help") {
    std::string help = "Commands:";
    if (conf.Commands) help += " !rules !map !next !stats !top";
    if (conf.Voting) help += " !rtv !vote map";
    say(help);
  } else if (word == "!rules" && conf.Commands) {
    // At most the first three rules are said.
    for (size_t i = 0; i < conf.Rules.size() && i < 3; ++i) say(conf.Rules[i]);
  } else if (word == "!map" && conf.Commands) {
    for (const Mission& m : missions) {
      if (m.Index == current) say(absl::StrCat("Now playing: ", m.Name));
    }
  } else if (word == "!next" && conf.Commands) {
    if (const Mission* next = NextMission(s, missions, current)) {
      say(absl::StrCat("Next map: ", next->Name));
    }
  } else if (word == "!stats" && conf.Commands && conf.Stats) {
    const PlayerStat& row = stat(s, name);
    // With no deaths the ratio equals the kill count; 7 kills and 2 deaths show "K/D 3.5".
    const double ratio = row.Deaths < 1 ? static_cast<double>(row.Kills)
                                        : static_cast<double>(row.Kills) / row.Deaths;
    say(absl::StrFormat("%s: %d kills, %d deaths, K/D %.1f", name, row.Kills, row.Deaths, ratio));
  } else if (word == "!top" && conf.Commands && conf.Stats) {
    std::vector<PlayerStat> top = topStats(s, 3);
    if (!top.empty()) {
      std::vector<std::string> parts;
      for (const PlayerStat& r : top) parts.push_back(absl::StrFormat("%s %d", r.Name, r.Kills));
      say(absl::StrCat("Top kills: ", absl::StrJoin(parts, ", ")));
    }
  } else if (word == "!rtv" && conf.Voting) {
    // A set, so repeated !rtv from one player counts once.
    s.rtvVotes.insert(key);
    const int64_t count = CountPresent(s, s.rtvVotes);
    if (count >= needed) {
      say("Vote passed. Loading the next map...");
      logf(LogKind::kOk, "Bot: map vote passed (%d of %d players), next map loading", count,
           static_cast<int64_t>(players.size()));
      // A passed vote clears both vote tables and any voted next map before the cycle.
      s.rtvVotes.clear();
      s.mapVotes.clear();
      s.votedNext = -1;
      cmds.push_back("MISSION CYCLE");
    } else {
      say(absl::StrFormat("%s wants a new map (%d/%d). Type !rtv", name, count, needed));
    }
  } else if (word == "!vote" && conf.Voting) {
    if (arg.empty()) {
      say("Type !vote and part of a map name, e.g. !vote bunker");
      return cmds;
    }
    std::optional<Mission> map = findMission(missions, arg);
    if (!map.has_value()) {
      say(absl::StrCat("No map in the rotation matches ", arg));
      return cmds;
    }
    // A new vote replaces the voter's earlier choice; only present voters for this map count.
    s.mapVotes[key] = map->Index;
    int64_t count = 0;
    for (const auto& [voter, index] : s.mapVotes) {
      if (index == map->Index && s.botPlayers.contains(voter)) ++count;
    }
    if (count >= needed) {
      // !next reports this map until botPoll sees the map change and clears it.
      s.votedNext = map->Index;
      say(absl::StrCat("Vote passed. Next map: ", map->Name));
      logf(LogKind::kOk, "Bot: players voted %s as the next map", map->Name);
      // Only the map votes are cleared; !rtv votes stay.
      s.mapVotes.clear();
      cmds.push_back(absl::StrFormat("MISSION SETNEXT %d", map->Index));
    } else {
      say(absl::StrFormat("%s votes for %s (%d/%d)", name, map->Name, count, needed));
    }
  }
  return cmds;
}

std::vector<int64_t> parseSteps(const std::string& text) {
  std::vector<int64_t> steps;
  for (absl::string_view part : absl::StrSplit(text, ',')) {
    int64_t n = 0;
    part = absl::StripAsciiWhitespace(part);
    // Entries that are not whole numbers from 1 to 999 are skipped: "10, 5, x, 0" gives [5, 10].
    // Duplicates are kept.
    if (!absl::SimpleAtoi(part, &n) || n < 1 || n > 999) continue;
    steps.push_back(n);
  }
  std::sort(steps.begin(), steps.end());
  return steps;
}

std::string norm(const std::string& text) {
  const std::string lower = absl::AsciiStrToLower(text);
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    const char c = lower[i];
    // Example: "VRK_Bunker-2.bms" becomes "vrkbunker2": lower case, spaces, "_" and "-" dropped,
    // and every ".bms" removed.
    if (c == ' ' || c == '_' || c == '-') {
      ++i;
    } else if (lower.compare(i, 4, ".bms") == 0) {
      i += 4;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<Mission> findMission(const std::vector<Mission>& missions, const std::string& query) {
  const std::string q = norm(query);
  if (q.empty()) return std::nullopt;
  const Mission* prefix = nullptr;
  const Mission* contains = nullptr;
  for (const Mission& m : missions) {
    const std::string name = norm(m.Name);
    const std::string shortName =
        name.size() > 2 && absl::StartsWith(name, "vrk") ? name.substr(3) : name;
    // An exact match on the full name or on the name without a leading "vrk" returns at once.
    // Otherwise the first prefix match wins, then the first row whose full name contains the
    // query. "bunker" thus matches "VRK_Bunker" exactly through its short form.
    if (name == q || shortName == q) return m;
    if (prefix == nullptr && (absl::StartsWith(name, q) || absl::StartsWith(shortName, q))) {
      prefix = &m;
    }
    if (contains == nullptr && absl::StrContains(name, q)) contains = &m;
  }
  if (prefix != nullptr) return *prefix;
  if (contains != nullptr) return *contains;
  return std::nullopt;
}

}  // namespace dmk
