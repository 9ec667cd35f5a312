/*
 * Checks and cleans the arguments of admin actions and turns each queued job into Remote Admin
 * commands. validateAction accepts only known action names and returns a new object with just the
 * cleaned fields. runJob reads that object, sends one batch per job through send, usually
 * refreshes the cached state afterwards, and builds a result text from the first reply line. Two
 * process-wide slots, the chat job runner and the cached speed factor, each sit behind their own
 * mutex.
 */
#include "server/actions.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "admin/weapons.h"
#include "config/config.h"
#include "platform_linux/game_process.h"
#include "rat/parsers.h"
#include "rat/rat.h"
#include "re2/re2.h"
#include "server/job_queue.h"

namespace dmk {
namespace {

constexpr size_t kLabelMax = 60;
constexpr size_t kWeaponLabelMax = 40;
constexpr char kDefaultWarning[] = "this is a warning from the admin.";

// An index argument: a JSON number with its fraction dropped, -1 when the
// member is missing or not a number. Values far outside any valid range are
// clamped so that they stay out of range.
int64_t indexArg(const Json& args, const char* key) {
  // kFar is 10^18: far outside every valid index, yet well inside int64_t, so clamped values
  // convert without overflow.
  constexpr int64_t kFar = 1'000'000'000'000'000;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return -1;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kFar) ? kFar : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) {
    const int64_t i = it->get<int64_t>();
    return i > kFar ? kFar : (i < -kFar ? -kFar : i);
  }
  // Fractions are cut toward zero, so 3.9 gives 3 and -1.7 gives -1.
  const double d = std::trunc(it->get<double>());
  // The comparisons are negated so that NaN, which fails every comparison, also ends up as kFar
  // and is rejected as out of range.
  if (!(d < static_cast<double>(kFar))) return kFar;
  if (!(d > -static_cast<double>(kFar))) return -kFar;
  return static_cast<int64_t>(d);
}

// A text argument: empty when missing or not a text.
std::string textArg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool boolArg(const Json& args, const char* key) {
  auto it = args.find(key);
  // Only a JSON true counts; the text "true" or the number 1 give false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

absl::Status invalid(const char* text) { return absl::InvalidArgumentError(text); }

absl::StatusOr<Json> validateSet(const Json& args) {
  const std::string key = textArg(args, "key");
  const auto& table = settableKinds();
  auto it = table.find(key);
  // A missing or non-text key becomes "" and is rejected here with the rest of the unknown keys.
  if (it == table.end()) return invalid("this setting cannot be changed through RAT");
  const std::string value(absl::StripAsciiWhitespace(textArg(args, "value")));
  // The integer pattern allows at most five digits and no sign, so "65535" passes while "-1" and
  // "1e3" fail; the range is not checked further. The float pattern accepts "0.66" and "100" and
  // rejects ".5", "1." and "1234".
  static const auto* kInt = new re2::RE2(R"(\d{1,5})");
  static const auto* kFloat = new re2::RE2(R"(\d{1,3}(\.\d{1,4})?)");
  if (it->second == "bool" && value != "0" && value != "1") return invalid("value must be 0 or 1");
  if (it->second == "int" && !re2::RE2::FullMatch(value, *kInt)) {
    return invalid("value must be a whole number");
  }
  if (it->second == "float" && !re2::RE2::FullMatch(value, *kFloat)) {
    return invalid("value must be a number, for example 0.66");
  }
  // Only the key and the stripped value are returned; any other member of args is dropped.
  Json out = Json::object();
  out["key"] = key;
  out["value"] = value;
  return out;
}

// A batch on the shared Remote Admin connection.
absl::StatusOr<std::vector<std::string>> send(const std::string& password,
                                              const std::vector<std::string>& cmds,
                                              const RatProgress& progress = nullptr) {
  absl::StatusOr<std::vector<std::string>> replies = rat(password, cmds, progress);
  // runJob reads replies 0 and 1 by position, so a reply count different from the command count
  // becomes an error here.
  if (replies.ok() && replies->size() != cmds.size()) {
    return absl::InternalError("Remote Admin returned the wrong number of replies");
  }
  return replies;
}

// Gives the server time to load the map before the state is read again.
void mapChangePause() {
  // The pause is 3 seconds scaled by the speed factor; a factor of 0.01 gives 30 ms.
  absl::SleepFor(absl::Trunc(absl::Seconds(3.0 * speedFactor()), absl::Nanoseconds(1)));
}

// Uniform integer from 0 to `bound` (inclusive) from the secure source.
absl::StatusOr<uint64_t> secureUniform(uint64_t bound) {
  if (bound == 0) return 0;
  const uint64_t range = bound + 1;
  // Reject draws from the incomplete last block so every value is equally likely.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
  for (;;) {
    uint64_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof(draw)) != 1) {
      return absl::InternalError("the secure random source failed");
    }
    if (draw < limit) return draw % range;
  }
}

absl::StatusOr<std::string> runFill(const std::string& password, const Json& args) {
  // Refreshing first makes the known rotation current, so maps already on the server are skipped.
  if (absl::Status st = doRefresh(password); !st.ok()) return st;
  std::set<std::string> seen;
  for (const Mission& m : gameState().Missions) seen.insert(absl::AsciiStrToLower(m.File));
  std::vector<std::string> entries;
  for (const std::string& raw : getConf().Rotation) {
    const std::string entry(absl::StripAsciiWhitespace(raw));
    // Blank lines, lines starting with '#' and entries that contain a space are skipped.
    if (entry.empty() || entry[0] == '#' || absl::StrContains(entry, ' ')) continue;
    // Names are compared in lower case against both the server rotation and earlier list entries:
    // "Dam" is skipped if the server has "dam" or the list had "DAM" above it.
    if (!seen.insert(absl::AsciiStrToLower(entry)).second) continue;
    entries.push_back(entry);
  }
  if (entries.empty()) return "All maps from your rotation list are already in the server rotation";
  if (boolArg(args, "shuffle")) {
    if (absl::Status st = secureShuffle(&entries); !st.ok()) return st;
  }
  std::vector<std::string> cmds;
  cmds.reserve(entries.size());
  for (const std::string& e : entries) cmds.push_back("MISSION ADD " + e);
  absl::StatusOr<std::vector<std::string>> replies = send(password, cmds, setFillProgress);
  if (!replies.ok()) return replies.status();
  int added = 0;
  std::vector<std::string> not_found;
  // Replies line up with entries by index. A reply with neither "Entry Added" nor "Not Found" is
  // counted in neither group.
  for (size_t i = 0; i < replies->size(); ++i) {
    const std::string& reply = (*replies)[i];
    if (absl::StrContains(reply, "Entry Added")) {
      ++added;
    } else if (absl::StrContains(reply, "Not Found")) {
      not_found.push_back(entries[i]);
    }
  }
  (void)doRefresh(password);
  std::string result = absl::StrFormat("Rotation filled: %d of %d maps added", added,
                                       static_cast<int>(entries.size()));
  if (!not_found.empty()) {
    // Seven names, for example, are shown as the first five followed by "...".
    if (not_found.size() > 5) {
      not_found.resize(5);
      not_found.push_back("...");
    }
    absl::StrAppend(&result, "; not found: ", absl::StrJoin(not_found, ", "));
  }
  return result;
}

absl::StatusOr<std::string> runStart() {
  // A game that is already running is reported as a success text, not as an error.
  if (!joPIDs().empty()) return std::string("JO is already running");
  if (absl::Status st = startJO(getConf().JODir); !st.ok()) return st;
  resetLiveState(-1);
  return std::string(
      "JO started. Log in with your NovaHQ or NovaWorld account in the game window and host your "
      "first map, then fill the rotation");
}

absl::StatusOr<std::string> runStop() {
  if (absl::Status st = stopJO(); !st.ok()) return st;
  resetLiveState(0);
  clearChat();
  return std::string("JO stopped");
}

struct ChatRunnerSlot {
  absl::Mutex mu;
  ChatJobRunner runner ABSL_GUARDED_BY(mu);
};

ChatRunnerSlot& chatRunnerSlot() {
  // The slot is created once and never deleted, so it stays usable from any thread until the
  // process ends.
  static ChatRunnerSlot* slot = new ChatRunnerSlot;
  return *slot;
}

struct SpeedSlot {
  absl::Mutex mu;
  std::optional<double> factor ABSL_GUARDED_BY(mu);
};

SpeedSlot& speedSlot() {
  static SpeedSlot* slot = new SpeedSlot;
  return *slot;
}

double speedFromEnv() {
  const char* text = std::getenv("DMK_RAT_SPEED");
  if (text == nullptr) return 1;
  // An unset or unparsable DMK_RAT_SPEED gives a factor of 1.
  return ParseSpeedFactor(text).value_or(1);
}

}  // namespace

const std::map<std::string, std::string>& settableKinds() {
  static const auto* table = new std::map<std::string, std::string>{
      {"FriendlyFire", "bool"},     {"FriendlyTags", "bool"},      {"Tracers", "bool"},
      {"FatBullets", "bool"},       {"OneShotKill", "bool"},       {"TeamTriggerClaymore", "bool"},
      {"DoMinPingCheck", "bool"},   {"DoMaxPingCheck", "bool"},    {"AutoBalanceOnRecycle", "bool"},
      {"PuntVote", "bool"},         {"ChangeTeam", "bool"},        {"MaxFriendlyKills", "int"},
      {"ArmoryTimer", "int"},       {"StartDelay", "int"},         {"MinPing", "int"},
      {"MaxPing", "int"},           {"KillLimit", "int"},          {"KOTHLimit", "int"},
      {"VoteNumPlayersReq", "int"}, {"ChangeTeamInterval", "int"}, {"ChangeTeamPenalty", "int"},
      {"ChangeTeamDelay", "int"},   {"VotePercent", "float"},
  };
  return *table;
}

std::string cleanLabel(const std::string& text, size_t max_chars) {
  // RE2's \w matches only ASCII letters, digits and underscore, so every non-ASCII byte is
  // removed; "Café <1>" becomes "Caf 1".
  static const auto* kDisallowed = new re2::RE2(R"([^\w .!()\-\[\]])");
  std::string out = text;
  re2::RE2::GlobalReplace(&out, *kDisallowed, "");
  // Only ASCII is left, so bytes are characters.
  if (out.size() > max_chars) out.resize(max_chars);
  return out;
}

std::optional<double> ParseSpeedFactor(std::string_view text) {
  double value = 0;
  if (!absl::SimpleAtod(absl::string_view(text.data(), text.size()), &value)) return std::nullopt;
  // Zero, negative values, infinity and NaN are refused: "0.5" gives 0.5 and "-1" gives nullopt.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

double speedFactor() {
  SpeedSlot& s = speedSlot();
  absl::MutexLock lock(&s.mu);
  // The environment is read only on first use. Later changes to it are picked up only through
  // ReloadSpeedFactorForTesting.
  if (!s.factor.has_value()) s.factor = speedFromEnv();
  return *s.factor;
}

void ReloadSpeedFactorForTesting() {
  SpeedSlot& s = speedSlot();
  absl::MutexLock lock(&s.mu);
  s.factor = speedFromEnv();
}

absl::Status secureShuffle(std::vector<std::string>* items) {
  // Works from the back: each position i swaps with a uniform position from 0 to i. Lists of zero
  // or one item stay as they are. If the random source fails, the loop stops and the list is left
  // partly shuffled.
  for (size_t i = items->size(); i-- > 1;) {
    absl::StatusOr<uint64_t> j = secureUniform(i);
    if (!j.ok()) return j.status();
    std::swap((*items)[i], (*items)[*j]);
  }
  return absl::OkStatus();
}

void setChatJobRunner(ChatJobRunner runner) {
  ChatRunnerSlot& slot = chatRunnerSlot();
  absl::MutexLock lock(&slot.mu);
  slot.runner = std::move(runner);
}

absl::StatusOr<Json> validateAction(const std::string& name, const Json& given) {
  // Non-object input is treated as an empty object, so every member reads as missing.
  const Json args = given.is_object() ? given : Json::object();
  Json out = Json::object();
  if (name == "refresh" || name == "cycle" || name == "start" || name == "stop") return out;
  if (name == "setnext" || name == "playnow" || name == "remove" || name == "punt" ||
      name == "ban" || name == "swapteam" || name == "kill" || name == "zeroscore" ||
      name == "warn") {
    const int64_t index = indexArg(args, "index");
    // A missing index reads as -1 and is rejected here.
    if (index < 0 || index > 9999) return invalid("invalid number");
    out["index"] = index;
    out["label"] = cleanLabel(textArg(args, "label"), kLabelMax);
    if (name == "warn") {
      std::string text = cleanChat(textArg(args, "text"));
      // If the text is empty after cleaning, including when it is missing, the default warning is
      // used instead.
      out["text"] = text.empty() ? kDefaultWarning : text;
    }
    return out;
  }
  if (name == "set") return validateSet(args);
  if (name == "fill") {
    out["shuffle"] = boolArg(args, "shuffle");
    return out;
  }
  if (name == "chat") {
    const std::string text = cleanChat(textArg(args, "text"));
    if (text.empty()) return invalid("type a message first");
    out["text"] = text;
    return out;
  }
  if (name == "weaponset") {
    // -1 (every weapon) must be asked for: a missing or non-numeric index
    // would otherwise count as -1 and change all weapons.
    auto given_index = args.find("index");
    if (given_index == args.end() || !given_index->is_number()) {
      return invalid("invalid weapon setting");
    }
    const int64_t index = indexArg(args, "index");
    const std::string value = absl::AsciiStrToUpper(textArg(args, "value"));
    // "always" is accepted as ALWAYS. -1 selects every weapon, and 2.5 becomes 2.
    if (index < -1 || index > 999 || (value != "ALWAYS" && value != "NEVER" && value != "ARMORY")) {
      return invalid("invalid weapon setting");
    }
    out["index"] = index;
    out["value"] = value;
    out["label"] = cleanLabel(textArg(args, "label"), kWeaponLabelMax);
    return out;
  }
  // This also rejects "chatround", although runJob handles it.
  return invalid("unknown action");
}

absl::StatusOr<std::string> runJob(const std::string& name, const std::string& password,
                                   const Json& given) {
  // args are expected to be validateAction's output; this function checks no keys or ranges itself
  // and only formats them into commands. A missing index reads as -1 and a missing label as "".
  const Json args = given.is_object() ? given : Json::object();
  const std::string label = textArg(args, "label");
  const int64_t index = indexArg(args, "index");

  if (name == "refresh") {
    if (absl::Status st = doRefresh(password); !st.ok()) return st;
    return std::string();
  }
  if (name == "cycle") {
    absl::StatusOr<std::vector<std::string>> r = send(password, {"MISSION CYCLE"});
    if (!r.ok()) return r.status();
    // The reply is taken before the pause. The refresh that follows is best effort, and its
    // failure is ignored.
    mapChangePause();
    (void)doRefresh(password);
    return "Next map: " + firstLine((*r)[0]);
  }
  if (name == "setnext" || name == "remove") {
    const bool next = name == "setnext";
    absl::StatusOr<std::vector<std::string>> r =
        send(password, {absl::StrCat(next ? "MISSION SETNEXT " : "MISSION REMOVE ", index)});
    if (!r.ok()) return r.status();
    (void)doRefresh(password);
    return label + (next ? " is next: " : " removed from rotation: ") + firstLine((*r)[0]);
  }
  if (name == "playnow") {
    absl::StatusOr<std::vector<std::string>> r =
        send(password, {absl::StrFormat("MISSION SETNEXT %d", index), "MISSION CYCLE"});
    if (!r.ok()) return r.status();
    mapChangePause();
    (void)doRefresh(password);
    return label + " is loading: " + firstLine((*r)[1]);
  }
  if (name == "punt" || name == "ban" || name == "swapteam" || name == "kill" ||
      name == "zeroscore") {
    static const auto* kDone = new std::map<std::string, std::string>{
        {"punt", "Kicked"},
        {"ban", "Banned"},
        {"swapteam", "Switched team"},
        {"kill", "Killed"},
        {"zeroscore", "Score set to zero"},
    };
    absl::StatusOr<std::vector<std::string>> r =
        send(password, {absl::StrFormat("PLAYER %s %d", absl::AsciiStrToUpper(name), index)});
    if (!r.ok()) return r.status();
    (void)doRefresh(password);
    return absl::StrFormat("%s: %s (%s)", kDone->at(name), label, firstLine((*r)[0]));
  }
  if (name == "set") {
    const std::string key = textArg(args, "key");
    const std::string value = textArg(args, "value");
    absl::StatusOr<std::vector<std::string>> r =
        send(password, {absl::StrCat("SET ", key, " ", value)});
    if (!r.ok()) return r.status();
    (void)doRefresh(password);
    return absl::StrFormat("%s = %s: %s", key, value, firstLine((*r)[0]));
  }
  if (name == "warn") {
    const std::string text = textArg(args, "text");
    const std::string prefix = absl::StrCat("Admin to ", label, ": ");
    const std::string line = cleanChat(prefix + text);
    absl::StatusOr<std::vector<std::string>> r = send(password, {"CHAT SEND " + line});
    if (!r.ok()) return r.status();
    // Any reply without "Chat sent" is turned into a failed-precondition error that quotes the
    // first reply line.
    if (!absl::StrContains((*r)[0], "Chat sent")) {
      return absl::FailedPreconditionError(absl::StrFormat(
          "warning not sent (%s). Chat needs FF rights, see the Messages tab", firstLine((*r)[0])));
    }
    // The log shows the text as the player got it: the line is cut to the
    // chat's length, which may leave little or nothing of the text.
    const std::string sent =
        absl::StartsWith(line, prefix) ? line.substr(prefix.size()) : std::string();
    return absl::StrCat("Warned ", label, ": ", sent);
  }
  if (name == "weaponset") {
    const std::string value = textArg(args, "value");
    // A negative index, which validation limits to -1, targets every weapon as "ALL".
    const std::string target = index < 0 ? std::string("ALL") : absl::StrCat(index);
    absl::StatusOr<std::vector<std::string>> r =
        send(password, {absl::StrCat("WEAPON SET ", target, " ", value)});
    if (!r.ok()) return r.status();
    // The weapon cache is reset instead of refreshing the game state.
    resetWeaponCache();
    return absl::StrFormat("Weapon %s set to %s: %s", label, absl::AsciiStrToLower(value),
                           firstLine((*r)[0]));
  }
  if (name == "fill") return runFill(password, args);
  if (name == "start") return runStart();
  if (name == "stop") return runStop();
  if (name == "chat" || name == "chatround") {
    ChatJobRunner runner;
    {
      ChatRunnerSlot& slot = chatRunnerSlot();
      absl::MutexLock lock(&slot.mu);
      // The runner is copied under the lock and called after the lock is released, so a slow chat
      // job does not block setChatJobRunner.
      runner = slot.runner;
    }
    // Until setChatJobRunner installs a runner, chat jobs fail with Unimplemented.
    if (!runner) return absl::UnimplementedError("chat messages are not available yet");
    return runner(name, password, args);
  }
  return invalid("unknown action");
}

}  // namespace dmk
