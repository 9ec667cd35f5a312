// The player statistics: kills, deaths and visits per player name, kept in the
// bot state under the bot lock and stored whole in stats.json in the data
// folder (a list of rows, most kills first, one-blank indentation).
#ifndef DMK_BOT_STATS_H_
#define DMK_BOT_STATS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "bot/bot_state.h"
#include "config/json_util.h"

namespace dmk {

// The full path of stats.json.
std::string statsPath();

// Replaces the table with stats.json. A missing or damaged file gives an
// empty table; null entries are skipped; of two rows whose names differ only
// in letter case the later one wins. Takes the bot lock itself.
void loadStats() ABSL_LOCKS_EXCLUDED(Bot().mu);

// Writes the table to stats.json through the crash-safe whole-file write,
// clears statsDirty and sets lastStatsSave. The write's error is returned;
// the poll ignores it (the next change after 30 seconds tries again).
absl::Status saveStats(BotState& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// The row of `name` (made when missing, with Name as given), marked as seen
// now. Making a row when the table is full drops the row seen longest ago.
PlayerStat& stat(BotState& s, const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// Tells the table that the kills of the row of `key` rose (or that the row is
// new), so the kept order of the best rows follows.
void statRaised(BotState& s, const std::string& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// Empties the table.
void clearStats(BotState& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// Copies of at most `n` rows, most kills first, equal kills by Name in byte
// order. Up to 25 rows come from the kept order; otherwise (and to rebuild
// it) the rows are selected without sorting the whole table.
std::vector<PlayerStat> topStats(BotState& s, size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu);

// The text of stats.json for `rows` (already in file order).
std::string StatsFileText(const std::vector<const PlayerStat*>& rows);

// {"name", "kills", "deaths", "visits", "last_seen"}.
Json PlayerStatJson(const PlayerStat& row);

// The lower-case key of a player name.
std::string statKey(const std::string& name);

}  // namespace dmk

#endif  // DMK_BOT_STATS_H_
