// Admin actions: checking the arguments the page sends for an action
// (validateAction) and carrying a queued action out on the game server
// (runJob), plus the table of live settings that may be changed and the speed
// factor that scales the pause after a map change. Every action is one row of
// the action table in actions.cc (name, label, validation, run, whether it
// needs the game running); adding an action means adding its row.
#ifndef DMK_SERVER_ACTIONS_H_
#define DMK_SERVER_ACTIONS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/json_util.h"

namespace dmk {

// Checks the arguments of action `name` and returns the cleaned copy (only
// the members the action uses, in their types), or the error text the page
// shows ("unknown action", "invalid number", ...).
absl::StatusOr<Json> validateAction(const std::string& name, const Json& args);

// Carries out a queued action with the cleaned arguments and returns the text
// for the activity log (empty for a refresh), or the error.
absl::StatusOr<std::string> runJob(const std::string& name, const std::string& password,
                                   const Json& args);

// The label shown for an action ("Refreshing status" for "refresh"); empty
// for unknown names.
std::string actionLabel(const std::string& name);

// Whether the page may ask for the action only while the game process runs
// (every action but "start" and "stop"; true for unknown names).
bool actionNeedsGame(const std::string& name);

// The live settings the "set" action may change: name to "bool", "int" or
// "float", in ascending name order.
const std::map<std::string, std::string>& settableKinds();

// Keeps the characters a label may hold (ASCII letters, digits, "_", space,
// ".", "!", "(", ")", "-", "[" and "]") and at most `max_chars` of them.
std::string cleanLabel(const std::string& text, size_t max_chars);

// The speed factor: DMK_RAT_SPEED when it holds a finite decimal number
// greater than 0 (read at first use), else 1.
double speedFactor();
// The value DMK_RAT_SPEED text gives, or nothing when it is to be ignored.
std::optional<double> ParseSpeedFactor(std::string_view text);
// Reads DMK_RAT_SPEED again. For tests only.
void ReloadSpeedFactorForTesting();

// Shuffles `items` uniformly (Fisher-Yates) with the cryptographically secure
// random source. Fails only when that source fails.
absl::Status secureShuffle(std::vector<std::string>* items);

// The "chat" and "chatround" jobs are carried out by the repeated-messages
// unit, which registers its runner here. Without one these jobs fail.
using ChatJobRunner = std::function<absl::StatusOr<std::string>(
    const std::string& name, const std::string& password, const Json& args)>;
void setChatJobRunner(ChatJobRunner runner);

}  // namespace dmk

#endif  // DMK_SERVER_ACTIONS_H_
