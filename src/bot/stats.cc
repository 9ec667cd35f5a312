#include "bot/stats.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

// Most kills first; equal kills by name in byte order.
bool Ahead(const PlayerStat& a, const PlayerStat& b) {
  if (a.Kills != b.Kills) return a.Kills > b.Kills;
  return a.Name < b.Name;
}

// Keeps the `cap` rows seen last when the table holds more; returns the keys
// dropped.
std::vector<std::string> TrimToCap(absl::flat_hash_map<std::string, PlayerStat>& table,
                                   size_t cap) {
  if (table.size() <= cap) return {};
  std::vector<std::pair<int64_t, std::string>> ages;
  ages.reserve(table.size());
  for (const auto& [key, row] : table) ages.emplace_back(row.LastSeen, key);
  const size_t drop = table.size() - cap;
  std::nth_element(ages.begin(), ages.begin() + static_cast<ptrdiff_t>(drop - 1), ages.end());
  std::vector<std::string> dropped;
  for (size_t i = 0; i < drop; ++i) {
    table.erase(ages[i].second);
    dropped.push_back(std::move(ages[i].second));
  }
  return dropped;
}

// The best `n` rows of the table, best first, by a bounded heap: the table is
// walked once and never sorted.
std::vector<const PlayerStat*> SelectTop(const absl::flat_hash_map<std::string, PlayerStat>& table,
                                         size_t n) {
  std::vector<const PlayerStat*> heap;
  if (n == 0) return heap;
  heap.reserve(n + 1);
  // Ordered so that the heap's top is the weakest of the rows kept.
  const auto weaker_on_top = [](const PlayerStat* a, const PlayerStat* b) { return Ahead(*a, *b); };
  for (const auto& [key, row] : table) {
    if (heap.size() < n) {
      heap.push_back(&row);
      std::push_heap(heap.begin(), heap.end(), weaker_on_top);
    } else if (Ahead(row, *heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), weaker_on_top);
      heap.back() = &row;
      std::push_heap(heap.begin(), heap.end(), weaker_on_top);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), weaker_on_top);
  return heap;
}

void SortKeys(BotState& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
  std::sort(s.topKeys.begin(), s.topKeys.end(), [&s](const std::string& a, const std::string& b) {
    s.mu.AssertHeld();
    return Ahead(s.stats.at(a), s.stats.at(b));
  });
}

}  // namespace

std::string statsPath() { return JoinPath(appDataDir(), "stats.json"); }

std::string statKey(const std::string& name) { return absl::AsciiStrToLower(name); }

Json PlayerStatJson(const PlayerStat& row) {
  Json j = Json::object();
  j["name"] = row.Name;
  j["kills"] = row.Kills;
  j["deaths"] = row.Deaths;
  j["visits"] = row.Visits;
  j["last_seen"] = row.LastSeen;
  return j;
}

std::string StatsFileText(const std::vector<const PlayerStat*>& rows) {
  // Written row by row rather than through one JSON document, so that a large
  // table is never held twice in memory. The layout is the JSON writer's with
  // one blank per level.
  if (rows.empty()) return "[]";
  std::string out = "[";
  out.reserve(rows.size() * 110);
  for (size_t i = 0; i < rows.size(); ++i) {
    const PlayerStat& r = *rows[i];
    absl::StrAppend(&out, i == 0 ? "\n" : ",\n", " {\n  \"name\": ", EncodeJson(Json(r.Name)));
    absl::StrAppendFormat(&out,
                          ",\n  \"kills\": %d,\n  \"deaths\": %d,\n  \"visits\": %d,\n"
                          "  \"last_seen\": %d\n }",
                          r.Kills, r.Deaths, r.Visits, r.LastSeen);
  }
  out += "\n]";
  return out;
}

void clearStats(BotState& s) {
  s.stats.clear();
  s.topKeys.clear();
  s.topValid = true;
}

void statRaised(BotState& s, const std::string& key) {
  if (!s.topValid) return;  // rebuilt when next asked for
  auto it = s.stats.find(key);
  if (it == s.stats.end()) return;
  if (std::find(s.topKeys.begin(), s.topKeys.end(), key) != s.topKeys.end()) {
    SortKeys(s);
    return;
  }
  // While valid, the kept keys are the best min(kTopKept, rows) rows; every
  // other row is behind the weakest kept one, and kills only rise.
  if (s.topKeys.size() < kTopKept) {
    s.topKeys.push_back(key);
  } else if (Ahead(it->second, s.stats.at(s.topKeys.back()))) {
    s.topKeys.back() = key;
  } else {
    return;
  }
  SortKeys(s);
}

void loadStats() {
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  ++s.changes;
  clearStats(s);
  absl::StatusOr<std::string> text = ReadFile(statsPath());
  if (!text.ok()) return;
  absl::flat_hash_map<std::string, PlayerStat> table;
  {
    absl::StatusOr<Json> doc = ParseJson(*text);
    text->clear();
    text->shrink_to_fit();
    if (!doc.ok() || !doc->is_array()) return;
    table.reserve(std::min(doc->size(), kMaxStatRows + 1));
    for (const Json& item : *doc) {
      if (item.is_null()) continue;
      PlayerStat row;
      absl::Status st = JsonFields()
                            .Text("name", &row.Name)
                            .Int("kills", &row.Kills)
                            .Int("deaths", &row.Deaths)
                            .Int("visits", &row.Visits)
                            .Int("last_seen", &row.LastSeen)
                            .Decode(item, JsonFields::Mode::kStrict);
      if (!st.ok()) return;  // nothing of a damaged file is loaded
      std::string key = statKey(row.Name);
      table.insert_or_assign(std::move(key), std::move(row));
    }
  }
  TrimToCap(table, kMaxStatRows);
  s.stats = std::move(table);
  s.topValid = false;
  // The parsed document was many small blocks; hand their pages back.
  malloc_trim(0);
}

absl::Status saveStats(BotState& s) {
  std::vector<const PlayerStat*> rows;
  rows.reserve(s.stats.size());
  for (const auto& [key, row] : s.stats) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(),
            [](const PlayerStat* a, const PlayerStat* b) { return a->Kills > b->Kills; });
  std::string text = StatsFileText(rows);
  rows = {};
  MakeDirs(appDataDir(), 0755).IgnoreError();
  absl::Status written = WriteFileAtomic(statsPath(), text, 0600);
  s.statsDirty = false;
  s.lastStatsSave = botClock();
  return written;
}

PlayerStat& stat(BotState& s, const std::string& name) {
  std::string key = statKey(name);
  auto it = s.stats.find(key);
  if (it == s.stats.end()) {
    if (s.stats.size() >= kMaxStatRows) {
      for (const std::string& gone : TrimToCap(s.stats, kMaxStatRows - 1)) {
        if (std::find(s.topKeys.begin(), s.topKeys.end(), gone) != s.topKeys.end()) {
          s.topValid = false;
        }
      }
    }
    PlayerStat row;
    row.Name = name;
    it = s.stats.emplace(key, std::move(row)).first;
    statRaised(s, key);
  }
  it->second.LastSeen = absl::ToUnixSeconds(botNow());
  return it->second;
}

std::vector<PlayerStat> topStats(BotState& s, size_t n) {
  std::vector<PlayerStat> out;
  if (n > kTopKept) {
    for (const PlayerStat* row : SelectTop(s.stats, n)) out.push_back(*row);
    return out;
  }
  if (!s.topValid) {
    s.topKeys.clear();
    for (const PlayerStat* row : SelectTop(s.stats, kTopKept))
      s.topKeys.push_back(statKey(row->Name));
    s.topValid = true;
  }
  for (size_t i = 0; i < n && i < s.topKeys.size(); ++i) out.push_back(s.stats.at(s.topKeys[i]));
  return out;
}

}  // namespace dmk
