// Repeated chat messages: the messenger task that queues a "chatround" job
// whenever a round is due while the game runs, the chat job runner that sends
// a round or a single admin chat line, and the length of the interval's
// "minute" (60 seconds, or DMK_MSG_MINUTE seconds for trials and tests).
#ifndef DMK_MESSAGES_MESSENGER_H_
#define DMK_MESSAGES_MESSENGER_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "config/json_util.h"

namespace dmk {

// The length of one minute of the message interval: DMK_MSG_MINUTE seconds
// (fractions allowed) when that parses to a number greater than 0, read once
// at first use; else 60 seconds.
absl::Duration msgMinute();
// The minute a DMK_MSG_MINUTE text gives, or nothing when it is to be ignored.
std::optional<absl::Duration> ParseMsgMinute(std::string_view text);
// Reads DMK_MSG_MINUTE again. For tests only.
void ReloadMsgMinuteForTesting();

// The time between rounds for a stored interval in minutes (below 1 counts 1).
absl::Duration roundInterval(int64_t minutes);

// One wake-up of the messenger at `now` on the monotonic clock: when setup is done, messages
// are on and stored and the game runs, moves the round clock and queues a
// "chatround" job when a round is due, Remote Admin answers and the
// configured user has a password. A skipped round is not made up.
void messengerTick(absl::Time now);

// Registers chatJob as the worker's runner for "chat" and "chatround" and
// starts the messenger task (a tick every 10 seconds). Called once at start.
void startMessenger();
// Registers chatJob only (tests that drive messengerTick themselves).
void installChatJob();

// Runs a "chat" job (args {"text"}) or a "chatround" job; returns the text
// for the activity log or the error. A round's error is logged by the round
// itself when it differs from the previous round's error.
absl::StatusOr<std::string> chatJob(const std::string& name, const std::string& pw,
                                    const Json& args);

// Forgets the previous round's error. For tests only.
void ResetMessengerForTesting();

}  // namespace dmk

#endif  // DMK_MESSAGES_MESSENGER_H_
