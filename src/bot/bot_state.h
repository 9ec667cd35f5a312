// The chat bot's shared state: the players seen at the last poll, the chat
// window, the votes, what the bot said lately, the poll status and the player
// statistics table. All of it is guarded by one lock, the bot lock. A poll
// holds it from the moment its Remote Admin answer is in until it ends, and
// takes the state lock and the chat lock of the live state only while holding
// it (never the other way round).
#ifndef DMK_BOT_BOT_STATE_H_
#define DMK_BOT_BOT_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace dmk {

// One player present at the last successful poll.
struct botPlayer {
  int64_t kills = 0;                  // as the server last reported them
  int64_t deaths = 0;                 // as the server last reported them
  int64_t streak = 0;                 // kills since the last death (or since tracking began)
  int64_t warned = 0;                 // word-filter warnings so far
  std::optional<absl::Time> lastCmd;  // when a chat command was last accepted
};

// One statistics row. JSON keys: name, kills, deaths, visits, last_seen.
struct PlayerStat {
  std::string Name;  // as listed when the row was made
  int64_t Kills = 0;
  int64_t Deaths = 0;
  int64_t Visits = 0;
  int64_t LastSeen = 0;  // Unix seconds of the last stat() of the row

  bool operator==(const PlayerStat&) const = default;
};

// The most rows the statistics table keeps; a new row beyond it replaces the
// row seen longest ago.
inline constexpr size_t kMaxStatRows = 100000;
// The rows kept in order for the summary (25) and "!top" (3).
inline constexpr size_t kTopKept = 25;

struct BotState {
  absl::Mutex mu;  // the bot lock

  // Lower-case name to the player's record.
  absl::flat_hash_map<std::string, botPlayer> botPlayers ABSL_GUARDED_BY(mu);
  bool primed ABSL_GUARDED_BY(mu) = false;
  // The chat lines of the last successful poll that asked for chat.
  std::vector<std::string> lastChat ABSL_GUARDED_BY(mu);
  // Set when polls were skipped or failed while the game ran: the next
  // successful poll records the chat window without handing any line on.
  bool chatStale ABSL_GUARDED_BY(mu) = false;
  std::string currentMap ABSL_GUARDED_BY(mu);
  std::set<std::string> rtvVotes ABSL_GUARDED_BY(mu);
  std::map<std::string, int64_t> mapVotes ABSL_GUARDED_BY(mu);
  int64_t votedNext ABSL_GUARDED_BY(mu) = -1;
  // Texts the bot sent, with the time; kept 120 seconds.
  std::map<std::string, absl::Time> recentSaid ABSL_GUARDED_BY(mu);
  std::optional<absl::Time> lastPoll ABSL_GUARDED_BY(mu);
  std::string botError ABSL_GUARDED_BY(mu);
  std::optional<absl::Time> pauseUntil ABSL_GUARDED_BY(mu);

  // Lower-case name to the player's statistics row.
  absl::flat_hash_map<std::string, PlayerStat> stats ABSL_GUARDED_BY(mu);
  // The keys of the best rows by kills, best first, so that the summary
  // never scans the table: at most kTopKept of them, kept up to date as kills
  // rise (kills never fall). Rebuilt by a partial selection when not valid.
  std::vector<std::string> topKeys ABSL_GUARDED_BY(mu);
  bool topValid ABSL_GUARDED_BY(mu) = false;
  bool statsDirty ABSL_GUARDED_BY(mu) = false;
  std::optional<absl::Time> lastStatsSave ABSL_GUARDED_BY(mu);
  // Bumped by every holder of the bot lock that may change what botInfo
  // shows, for readers that keep the summary between changes.
  std::atomic<uint64_t> changes{0};

  // The state at start (the statistics table is left alone).
  void ResetBotState() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    botPlayers.clear();
    primed = false;
    lastChat.clear();
    chatStale = false;
    currentMap.clear();
    rtvVotes.clear();
    mapVotes.clear();
    votedNext = -1;
    recentSaid.clear();
    lastPoll.reset();
    botError.clear();
    pauseUntil.reset();
  }
};

// The one bot state of the program.
BotState& Bot();

// The bot's wall clock, for the dates it keeps (last seen, last poll):
// absl::Now(), unless a test has set it.
absl::Time botNow();
// The bot's clock for intervals and pauses: the monotonic clock, so that a
// clock stepped back does not stretch them, unless a test has set it (then it
// reads the same as botNow()).
absl::Time botClock();
// Sets the bot's clock to `t` (none: the real clock again). Tests only.
void SetBotClockForTesting(std::optional<absl::Time> t);
// Moves a set clock on by `d`. Tests only.
void AdvanceBotClockForTesting(absl::Duration d);

}  // namespace dmk

#endif  // DMK_BOT_BOT_STATE_H_
