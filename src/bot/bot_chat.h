// What one chat line of a player makes the bot do: the word filter (warnings,
// then a kick), the chat commands (!help, !rules, !map, !next, !stats, !top)
// and the map votes (!rtv, !vote), with the helpers they need: the speaker of
// a line, map-name matching and the kill-streak steps.
#ifndef DMK_BOT_BOT_CHAT_H_
#define DMK_BOT_BOT_CHAT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bot/bot_state.h"
#include "config/config.h"
#include "rat/parsers.h"

namespace dmk {

// The speaker of a chat line and what they said.
struct Spoken {
  std::string name;  // empty when the line has no speaker
  std::string text;
};

// The player whose name followed by ": " begins the line (case-sensitive; the
// longest name wins, then the first listed), and the rest of the line trimmed.
Spoken speaker(const std::string& line, const std::vector<Player>& players);

// The poll's operation that queues a chat line (or drops it).
using SayFn = std::function<void(const std::string& text)>;

// Handles one chat line of `name` inside a poll, with the bot lock held.
// Answers go through `say`; returns the Remote Admin commands to send after
// them (a kick or a map change), usually none. `current` is the Index of the
// current map or -1.
std::vector<std::string> botChat(BotState& s, const std::string& name, const std::string& text,
                                 const std::vector<Player>& players, int64_t current,
                                 const SayFn& say, const BotConfig& conf,
                                 const std::vector<Mission>& missions)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// Streak steps from "10,20,30": whole numbers 1 to 999, sorted, duplicates kept.
std::vector<int64_t> parseSteps(const std::string& text);

// Lower case, without " ", "_", "-" and ".bms".
std::string norm(const std::string& text);

// The map row that a player's query names: an exact match of the normalised
// name (or of it without a leading "vrk") anywhere, else the first prefix
// match, else the first substring match.
std::optional<Mission> findMission(const std::vector<Mission>& missions, const std::string& query);

}  // namespace dmk

#endif  // DMK_BOT_BOT_CHAT_H_
