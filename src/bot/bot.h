// The chat bot's poll loop: every 4 seconds, while setup is done, a bot
// feature is on and the game runs, one Remote Admin exchange reads the players,
// the maps and the chat; the bot then greets joins, counts kills, deaths and
// visits, announces kill streaks and hands new chat lines to botChat. What it
// has to say leaves on a task of its own, without the bot lock. Also the bot
// summary of the state document and the saving of the statistics at the end.
#ifndef DMK_BOT_BOT_H_
#define DMK_BOT_BOT_H_

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "bot/bot_state.h"
#include "config/config.h"
#include "config/json_util.h"

namespace dmk {

// At most this many entries of one poll's outgoing list are chat lines.
inline constexpr size_t kMaxSaidPerPoll = 6;

// One poll with the Remote Admin password `pw` and a settings copy `conf`.
void botPoll(const std::string& pw, const Config& conf) ABSL_LOCKS_EXCLUDED(Bot().mu);

// One pass of the loop after its 4-second pause: polls when the bot is active,
// the game runs and no pause holds; forgets the players and the chat window
// while the game is down. The loop calls it; tests call it directly.
void botLoopTick() ABSL_LOCKS_EXCLUDED(Bot().mu);

// Loads the statistics, sets the bot state and starts the loop task (once).
void StartBotLoop();

// Saves the statistics when they changed since the last save. Also the quit
// hook of every orderly end; a save still running when the process ends
// leaves stats.json whole (old or new content).
absl::Status saveStatsIfChanged() ABSL_LOCKS_EXCLUDED(Bot().mu);

// The bot summary of the state document: config, active, top, streaks,
// error, last_poll, players_tracked.
Json botInfo() ABSL_LOCKS_EXCLUDED(Bot().mu);

// The change counter of the bot state (see BotState::changes).
uint64_t botChanges();

// Test hooks. The program never calls these.
//
// Stops the loop task, waits for the senders and resets the bot state and
// the statistics table (in memory only).
void ResetBotForTesting();
// Waits until no send task runs; false when `timeout` passed first.
bool WaitForBotSendsForTesting(absl::Duration timeout);

}  // namespace dmk

#endif  // DMK_BOT_BOT_H_
