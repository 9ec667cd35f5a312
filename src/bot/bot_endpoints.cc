/*
 * Serves the two bot requests that botHandlers registers, each wrapped by the login wrapper. The
 * settings request decodes the body onto a zeroed BotConfig, cleans and bounds each member, and
 * answers 400 when decoding fails or a limit is passed. It then stores the whole record through
 * updateConf, which also writes config.json. The reset request empties the statistics table and
 * saves it, all under the bot lock, and bumps the change counter so readers of the summary rebuild
 * it.
 */
#include "bot/bot_endpoints.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "bot/bot_chat.h"
#include "bot/bot_state.h"
#include "bot/stats.h"
#include "config/config.h"
#include "rat/parsers.h"
#include "server/activity_log.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

constexpr size_t kMaxWelcomeChars = 80;
constexpr size_t kMaxRules = 3;
constexpr size_t kMaxWords = 200;
constexpr size_t kMaxWordBytes = 30;

// Only bytes 0x00 to 0x1f and 0x7f count, so UTF-8 bytes of 0x80 and above pass untouched.
bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x1f || u == 0x7f;
}

// Code points of a text; a byte that is not part of valid UTF-8 counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) {
    // A length of 0 is taken as one byte, so the loop always advances: "é" (two bytes) counts 1
    // and a lone invalid byte also counts 1.
    const size_t len = Utf8SequenceLength(s);
    s.remove_prefix(len == 0 ? 1 : len);
  }
  return n;
}

// A bot settings record with every member at its zero value, so that members
// the body lacks are stored as false, "", 0 and no entries.
BotConfig ZeroBotConfig() {
  BotConfig b;
  b.WelcomeText.clear();
  b.Rules.clear();
  b.VotePercent = 0;
  b.FilterKick = 0;
  b.StreakSteps.clear();
  b.Stats = false;
  return b;
}

}  // namespace

void botHandlers(RouteTable& table, const LoginWrapper& login) {
  table.Add("POST", "/api/bot", login(botSettingsEndpoint));
  table.Add("POST", "/api/bot/resetstats", login(resetStatsEndpoint));
}

void botSettingsEndpoint(const Request& r, Response* w, const session&) {
  // The clamps below then apply to absent members too: a body without vote_percent stores 0, which
  // the clamp raises to 10.
  BotConfig b = ZeroBotConfig();
  if (!readBody(r, BotConfigFields(&b)).ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  std::string welcome = b.WelcomeText;
  // Control bytes become spaces rather than vanishing, so "a\tb" reads "a b"; the trim then
  // removes any that end up at either end.
  std::replace_if(welcome.begin(), welcome.end(), IsControl, ' ');
  b.WelcomeText = std::string(absl::StripAsciiWhitespace(welcome));
  // The limit counts code points after trimming, so 80 accented letters pass although they take
  // more than 80 bytes.
  if (CodePoints(b.WelcomeText) > kMaxWelcomeChars) {
    fail(w, 400, "The welcome message is too long");
    return;
  }
  std::vector<std::string> rules;
  // Rules that clean to nothing are dropped before counting, so blank lines never count toward the
  // limit of three.
  for (const std::string& line : b.Rules) {
    std::string clean = cleanChat(line);
    if (!clean.empty()) rules.push_back(std::move(clean));
  }
  if (rules.size() > kMaxRules) {
    fail(w, 400, "At most 3 rule lines");
    return;
  }
  b.Rules = std::move(rules);
  std::vector<std::string> words;
  // Unlike the welcome text, control bytes are removed here; a word over 30 bytes is silently
  // skipped rather than rejected, and the limit of 200 counts only the words kept.
  for (std::string word : b.Words) {
    word.erase(std::remove_if(word.begin(), word.end(), IsControl), word.end());
    word = absl::AsciiStrToLower(absl::StripAsciiWhitespace(word));
    if (!word.empty() && word.size() <= kMaxWordBytes) words.push_back(std::move(word));
  }
  if (words.size() > kMaxWords) {
    fail(w, 400, "At most 200 filter words");
    return;
  }
  b.Words = std::move(words);
  // Out-of-range numbers are corrected, not refused: 5 becomes 10, 150 becomes 100, and a
  // FilterKick of -1 becomes 0.
  b.VotePercent = std::clamp<int64_t>(b.VotePercent, 10, 100);
  b.FilterKick = std::clamp<int64_t>(b.FilterKick, 0, 10);
  // The steps are rewritten in normal form, so "30,10,10" is stored as "10,10,30".
  b.StreakSteps = absl::StrJoin(parseSteps(b.StreakSteps), ",");
  // The whole bot record replaces the stored one; when the save fails the change stays in memory
  // and the reply is 500 with the save's message.
  absl::Status saved = updateConf([&b](Config& c) { c.Bot = b; });
  if (!saved.ok()) {
    fail(w, 500, std::string(saved.message()));
    return;
  }
  logf(LogKind::kOk, "Bot settings saved");
  writeJSON(w, 200, Json{{"ok", true}});
}

void resetStatsEndpoint(const Request&, Response* w, const session&) {
  absl::Status saved;
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    // Bumped under the bot lock, together with the change it announces.
    ++s.changes;
    clearStats(s);
    saved = saveStats(s);
    // The empty table is written by the next save when this one failed.
    if (!saved.ok()) s.statsDirty = true;
  }
  if (!saved.ok()) {
    fail(w, 500, absl::StrCat("Could not save: ", saved.message()));
    return;
  }
  logf(LogKind::kOk, "Player stats reset");
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace dmk
