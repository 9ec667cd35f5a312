#include "server/actions.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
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
  const double d = std::trunc(it->get<double>());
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
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

absl::Status invalid(const char* text) { return absl::InvalidArgumentError(text); }

// Validators: each returns the cleaned arguments of its action.

absl::StatusOr<Json> noArgs(const Json&) { return Json::object(); }

// A map or player index from 0 to 9999 and the label shown with it.
absl::StatusOr<Json> indexAndLabel(const Json& args) {
  const int64_t index = indexArg(args, "index");
  if (index < 0 || index > 9999) return invalid("invalid number");
  Json out = Json::object();
  out["index"] = index;
  out["label"] = cleanLabel(textArg(args, "label"), kLabelMax);
  return out;
}

absl::StatusOr<Json> validateWarn(const Json& args) {
  absl::StatusOr<Json> out = indexAndLabel(args);
  if (!out.ok()) return out;
  const std::string text = cleanChat(textArg(args, "text"));
  (*out)["text"] = text.empty() ? kDefaultWarning : text;
  return out;
}

absl::StatusOr<Json> validateFill(const Json& args) {
  return Json{{"shuffle", boolArg(args, "shuffle")}};
}

absl::StatusOr<Json> validateChat(const Json& args) {
  const std::string text = cleanChat(textArg(args, "text"));
  if (text.empty()) return invalid("type a message first");
  return Json{{"text", text}};
}

absl::StatusOr<Json> validateWeaponSet(const Json& args) {
  // -1 (every weapon) must be asked for: a missing or non-numeric index
  // would otherwise count as -1 and change all weapons.
  auto given_index = args.find("index");
  if (given_index == args.end() || !given_index->is_number()) {
    return invalid("invalid weapon setting");
  }
  const int64_t index = indexArg(args, "index");
  const std::string value = absl::AsciiStrToUpper(textArg(args, "value"));
  if (index < -1 || index > 999 || (value != "ALWAYS" && value != "NEVER" && value != "ARMORY")) {
    return invalid("invalid weapon setting");
  }
  Json out = Json::object();
  out["index"] = index;
  out["value"] = value;
  out["label"] = cleanLabel(textArg(args, "label"), kWeaponLabelMax);
  return out;
}

absl::StatusOr<Json> validateSet(const Json& args) {
  const std::string key = textArg(args, "key");
  const auto& table = settableKinds();
  auto it = table.find(key);
  if (it == table.end()) return invalid("this setting cannot be changed through RAT");
  const std::string value(absl::StripAsciiWhitespace(textArg(args, "value")));
  static const auto* kInt = new re2::RE2(R"(\d{1,5})");
  static const auto* kFloat = new re2::RE2(R"(\d{1,3}(\.\d{1,4})?)");
  if (it->second == "bool" && value != "0" && value != "1") return invalid("value must be 0 or 1");
  if (it->second == "int" && !re2::RE2::FullMatch(value, *kInt)) {
    return invalid("value must be a whole number");
  }
  if (it->second == "float" && !re2::RE2::FullMatch(value, *kFloat)) {
    return invalid("value must be a number, for example 0.66");
  }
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
  if (replies.ok() && replies->size() != cmds.size()) {
    return absl::InternalError("Remote Admin returned the wrong number of replies");
  }
  return replies;
}

// Gives the server time to load the map before the state is read again.
void mapChangePause() {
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

// One queued action being carried out: its name, the job's password and the
// cleaned arguments (an object).
struct ActionCall {
  const std::string& name;
  const std::string& password;
  const Json& args;
  std::string label() const { return textArg(args, "label"); }
  int64_t index() const { return indexArg(args, "index"); }
  std::string text(const char* key) const { return textArg(args, key); }
};

// What follows a successful batch.
enum class After {
  kNothing,
  kRefresh,          // read the live state again (its own error is ignored)
  kPauseAndRefresh,  // first give the server time to load the new map
};

// The shared step of most actions: sends `cmds` as one batch and, when it
// succeeds, does what `after` says. Returns the first line of the last reply,
// or the batch's error (then nothing else is done).
absl::StatusOr<std::string> sendThen(const ActionCall& c, const std::vector<std::string>& cmds,
                                     After after) {
  absl::StatusOr<std::vector<std::string>> replies = send(c.password, cmds);
  if (!replies.ok()) return replies.status();
  if (after == After::kPauseAndRefresh) mapChangePause();
  if (after != After::kNothing) (void)doRefresh(c.password);
  return firstLine(replies->back());
}

// Builds a result text from the first line of the last reply, or passes the
// batch's error on.
absl::StatusOr<std::string> resultOf(const absl::StatusOr<std::string>& line,
                                     absl::FunctionRef<std::string(const std::string&)> result) {
  if (!line.ok()) return line.status();
  return result(*line);
}

absl::StatusOr<std::string> runRefresh(const ActionCall& c) {
  if (absl::Status st = doRefresh(c.password); !st.ok()) return st;
  return std::string();
}

absl::StatusOr<std::string> runCycle(const ActionCall& c) {
  return resultOf(sendThen(c, {"MISSION CYCLE"}, After::kPauseAndRefresh),
                  [](const std::string& line) { return "Next map: " + line; });
}

absl::StatusOr<std::string> runSetNext(const ActionCall& c) {
  return resultOf(sendThen(c, {absl::StrCat("MISSION SETNEXT ", c.index())}, After::kRefresh),
                  [&](const std::string& line) { return c.label() + " is next: " + line; });
}

absl::StatusOr<std::string> runPlayNow(const ActionCall& c) {
  return resultOf(sendThen(c, {absl::StrFormat("MISSION SETNEXT %d", c.index()), "MISSION CYCLE"},
                           After::kPauseAndRefresh),
                  [&](const std::string& line) { return c.label() + " is loading: " + line; });
}

absl::StatusOr<std::string> runRemove(const ActionCall& c) {
  return resultOf(
      sendThen(c, {absl::StrCat("MISSION REMOVE ", c.index())}, After::kRefresh),
      [&](const std::string& line) { return c.label() + " removed from rotation: " + line; });
}

// "PLAYER <NAME> <index>" for the player actions; `done` starts the result.
absl::StatusOr<std::string> runPlayerCommand(const ActionCall& c, const char* done) {
  return resultOf(
      sendThen(c, {absl::StrFormat("PLAYER %s %d", absl::AsciiStrToUpper(c.name), c.index())},
               After::kRefresh),
      [&](const std::string& line) {
        return absl::StrFormat("%s: %s (%s)", done, c.label(), line);
      });
}

absl::StatusOr<std::string> runSet(const ActionCall& c) {
  const std::string key = c.text("key");
  const std::string value = c.text("value");
  return resultOf(
      sendThen(c, {absl::StrCat("SET ", key, " ", value)}, After::kRefresh),
      [&](const std::string& line) { return absl::StrFormat("%s = %s: %s", key, value, line); });
}

absl::StatusOr<std::string> runWarn(const ActionCall& c) {
  const std::string label = c.label();
  const std::string prefix = absl::StrCat("Admin to ", label, ": ");
  const std::string line = cleanChat(prefix + c.text("text"));
  absl::StatusOr<std::vector<std::string>> r = send(c.password, {"CHAT SEND " + line});
  if (!r.ok()) return r.status();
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

absl::StatusOr<std::string> runWeaponSet(const ActionCall& c) {
  const std::string value = c.text("value");
  const int64_t index = c.index();
  const std::string target = index < 0 ? std::string("ALL") : absl::StrCat(index);
  absl::StatusOr<std::string> line =
      sendThen(c, {absl::StrCat("WEAPON SET ", target, " ", value)}, After::kNothing);
  if (!line.ok()) return line.status();
  resetWeaponCache();
  return absl::StrFormat("Weapon %s set to %s: %s", c.label(), absl::AsciiStrToLower(value), *line);
}

absl::StatusOr<std::string> runFill(const ActionCall& c) {
  const std::string& password = c.password;
  if (absl::Status st = doRefresh(password); !st.ok()) return st;
  std::set<std::string> seen;
  for (const Mission& m : gameState().Missions) seen.insert(absl::AsciiStrToLower(m.File));
  std::vector<std::string> entries;
  for (const std::string& raw : getConf().Rotation) {
    const std::string entry(absl::StripAsciiWhitespace(raw));
    if (entry.empty() || entry[0] == '#' || absl::StrContains(entry, ' ')) continue;
    if (!seen.insert(absl::AsciiStrToLower(entry)).second) continue;
    entries.push_back(entry);
  }
  if (entries.empty()) return "All maps from your rotation list are already in the server rotation";
  if (boolArg(c.args, "shuffle")) {
    if (absl::Status st = secureShuffle(&entries); !st.ok()) return st;
  }
  std::vector<std::string> cmds;
  cmds.reserve(entries.size());
  for (const std::string& e : entries) cmds.push_back("MISSION ADD " + e);
  absl::StatusOr<std::vector<std::string>> replies = send(password, cmds, setFillProgress);
  if (!replies.ok()) return replies.status();
  int added = 0;
  std::vector<std::string> not_found;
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
    if (not_found.size() > 5) {
      not_found.resize(5);
      not_found.push_back("...");
    }
    absl::StrAppend(&result, "; not found: ", absl::StrJoin(not_found, ", "));
  }
  return result;
}

absl::StatusOr<std::string> runStart(const ActionCall&) {
  if (!joPIDs().empty()) return std::string("JO is already running");
  if (absl::Status st = startJO(getConf().JODir); !st.ok()) return st;
  resetLiveState(-1);
  return std::string(
      "JO started. Log in with your NovaHQ or NovaWorld account in the game window and host your "
      "first map, then fill the rotation");
}

absl::StatusOr<std::string> runStop(const ActionCall&) {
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
  static ChatRunnerSlot* slot = new ChatRunnerSlot;
  return *slot;
}

// "chat" and "chatround": handed to the runner of the repeated-messages unit.
absl::StatusOr<std::string> runChat(const ActionCall& c) {
  ChatJobRunner runner;
  {
    ChatRunnerSlot& slot = chatRunnerSlot();
    absl::MutexLock lock(&slot.mu);
    runner = slot.runner;
  }
  if (!runner) return absl::UnimplementedError("chat messages are not available yet");
  return runner(c.name, c.password, c.args);
}

// One row per action. An action without `validate` is never accepted from the
// page; `needs_game` says whether the page may ask for it only while the game
// process runs.
struct ActionRow {
  const char* name;
  const char* label;
  absl::StatusOr<Json> (*validate)(const Json& args);
  absl::StatusOr<std::string> (*run)(const ActionCall& call);
  bool needs_game;
};

constexpr ActionRow kActions[] = {
    {"refresh", "Refreshing status", noArgs, runRefresh, true},
    {"cycle", "Next map", noArgs, runCycle, true},
    {"setnext", "Set next map", indexAndLabel, runSetNext, true},
    {"playnow", "Load map", indexAndLabel, runPlayNow, true},
    {"remove", "Remove map from rotation", indexAndLabel, runRemove, true},
    {"punt", "Kick player", indexAndLabel,
     [](const ActionCall& c) { return runPlayerCommand(c, "Kicked"); }, true},
    {"ban", "Ban player", indexAndLabel,
     [](const ActionCall& c) { return runPlayerCommand(c, "Banned"); }, true},
    {"swapteam", "Switch player team", indexAndLabel,
     [](const ActionCall& c) { return runPlayerCommand(c, "Switched team"); }, true},
    {"kill", "Kill player", indexAndLabel,
     [](const ActionCall& c) { return runPlayerCommand(c, "Killed"); }, true},
    {"zeroscore", "Zero score", indexAndLabel,
     [](const ActionCall& c) { return runPlayerCommand(c, "Score set to zero"); }, true},
    {"warn", "Warn player", validateWarn, runWarn, true},
    {"set", "Change setting", validateSet, runSet, true},
    {"weaponset", "Set weapon", validateWeaponSet, runWeaponSet, true},
    {"fill", "Fill rotation", validateFill, runFill, true},
    {"start", "Start server", noArgs, runStart, false},
    {"stop", "Stop server", noArgs, runStop, false},
    {"chat", "Send message", validateChat, runChat, true},
    {"chatround", "Repeated messages", nullptr, runChat, true},
};

// The row of `name` (compared exactly), or null.
const ActionRow* findAction(const std::string& name) {
  for (const ActionRow& row : kActions) {
    if (name == row.name) return &row;
  }
  return nullptr;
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
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

double speedFactor() {
  SpeedSlot& s = speedSlot();
  absl::MutexLock lock(&s.mu);
  if (!s.factor.has_value()) s.factor = speedFromEnv();
  return *s.factor;
}

void ReloadSpeedFactorForTesting() {
  SpeedSlot& s = speedSlot();
  absl::MutexLock lock(&s.mu);
  s.factor = speedFromEnv();
}

absl::Status secureShuffle(std::vector<std::string>* items) {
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
  const ActionRow* row = findAction(name);
  if (row == nullptr || row->validate == nullptr) return invalid("unknown action");
  return row->validate(given.is_object() ? given : Json::object());
}

absl::StatusOr<std::string> runJob(const std::string& name, const std::string& password,
                                   const Json& given) {
  const ActionRow* row = findAction(name);
  if (row == nullptr) return invalid("unknown action");
  const Json args = given.is_object() ? given : Json::object();
  return row->run(ActionCall{name, password, args});
}

std::string actionLabel(const std::string& name) {
  const ActionRow* row = findAction(name);
  return row == nullptr ? "" : row->label;
}

bool actionNeedsGame(const std::string& name) {
  const ActionRow* row = findAction(name);
  return row == nullptr || row->needs_game;
}

}  // namespace dmk
