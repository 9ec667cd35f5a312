/*
 * Sends repeated chat messages and single admin chat lines through Remote Admin. A detached loop
 * calls messengerTick every 10 seconds, and each due round is queued as a "chatround" job. The job
 * worker later calls chatJob, which installChatJob registers: it runs RunRound or RunChat over
 * rat. Two shared slots, each behind its own mutex, hold the cached minute length and the last
 * automatic round's error, which keeps a repeating failure from flooding the log.
 */
#include "messages/messenger.h"

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "rat/parsers.h"
#include "rat/rat.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/job_queue.h"

namespace dmk {
namespace {

constexpr absl::Duration kTick = absl::Seconds(10);
constexpr char kChatSent[] = "Chat sent";

struct MinuteSlot {
  absl::Mutex mu;
  // Empty until msgMinute or the reload fills it.
  std::optional<absl::Duration> minute ABSL_GUARDED_BY(mu);
};

MinuteSlot& minuteSlot() {
  // Allocated once and never freed, so detached threads can still use it while the process ends.
  static MinuteSlot* slot = new MinuteSlot;
  return *slot;
}

absl::Duration ReadMinute() {
  const char* text = std::getenv("DMK_MSG_MINUTE");
  // An unset variable and an unusable text both fall back to 60 seconds.
  if (text == nullptr) return absl::Seconds(60);
  return ParseMsgMinute(text).value_or(absl::Seconds(60));
}

// The error text of the last round, "" after a round that succeeded.
struct RoundErrorSlot {
  absl::Mutex mu;
  std::string last ABSL_GUARDED_BY(mu);
};

RoundErrorSlot& roundErrorSlot() {
  static RoundErrorSlot* slot = new RoundErrorSlot;
  return *slot;
}

// Only a JSON boolean true counts: "auto": 1 or "auto": "yes" do not.
bool IsAutomatic(const Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("auto");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

absl::StatusOr<std::string> RunRound(const std::string& pw) {
  const Config conf = getConf();
  // No stored messages is a success with an empty text, and no command is sent.
  if (conf.Messages.empty()) return std::string();
  std::vector<std::string> cmds;
  cmds.reserve(conf.Messages.size());
  // All messages go in one rat call, and each reply containing "Chat sent" counts once.
  for (const std::string& m : conf.Messages) cmds.push_back("CHAT SEND " + m);
  absl::StatusOr<std::vector<std::string>> replies = rat(pw, cmds);
  if (!replies.ok()) return replies.status();
  int sent = 0;
  for (const std::string& reply : *replies) {
    if (absl::StrContains(reply, kChatSent)) ++sent;
  }
  // A partial round still succeeds: with three messages and one reply saying "Chat sent", the
  // result is "Repeated messages sent (1)".
  if (sent == 0) {
    const std::string first = replies->empty() ? std::string() : (*replies)[0];
    return absl::FailedPreconditionError(absl::StrFormat(
        "nothing sent (%s). Does the Remote Admin user have FF rights?", firstLine(first)));
  }
  return absl::StrFormat("Repeated messages sent (%d)", sent);
}

// The worker does not log an automatic job's error, so a round reports its
// own, once per change: a failure that repeats every interval stays quiet.
void NoteRoundOutcome(const absl::StatusOr<std::string>& result) {
  RoundErrorSlot& slot = roundErrorSlot();
  std::string text;
  if (!result.ok()) {
    text = std::string(result.status().message());
    // An error needs non-empty text, because "" in the slot means the last round succeeded.
    if (text.empty()) text = "unknown error";
  }
  {
    absl::MutexLock lock(&slot.mu);
    // Example: fail A logs, fail A again is quiet, a success clears the slot without logging, and
    // fail A then logs again.
    if (slot.last == text) return;
    slot.last = text;
  }
  if (!text.empty()) logf(LogKind::kErr, "Repeated messages failed: %s", text);
}

absl::StatusOr<std::string> RunChat(const std::string& pw, const Json& args) {
  std::string text;
  if (args.is_object()) {
    auto it = args.find("text");
    // A missing or non-string "text" sends "CHAT SEND " with nothing after it.
    if (it != args.end() && it->is_string()) text = it->get<std::string>();
  }
  absl::StatusOr<std::vector<std::string>> replies = rat(pw, {"CHAT SEND " + text});
  if (!replies.ok()) return replies.status();
  const std::string reply = replies->empty() ? std::string() : (*replies)[0];
  if (!absl::StrContains(reply, kChatSent)) {
    return absl::FailedPreconditionError(absl::StrFormat(
        "message not sent (%s). Does the Remote Admin user have FF rights in admin.cfg?",
        firstLine(reply)));
  }
  // The chat log gets the line only after Remote Admin confirms it was sent.
  appendChatLine("[Admin] " + text);
  return "Message sent: " + text;
}

void MessengerLoop() {
  for (;;) {
    // Sleeps first, so the first check comes 10 seconds after start.
    absl::SleepFor(kTick);
    messengerTick(MonotonicNow());
  }
}

}  // namespace

std::optional<absl::Duration> ParseMsgMinute(std::string_view text) {
  double seconds = 0;
  if (!absl::SimpleAtod(absl::string_view(text.data(), text.size()), &seconds)) {
    return std::nullopt;
  }
  // Non-numbers fail the parse. Infinities, NaN, zero and negatives are refused here.
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  absl::Duration d = absl::Trunc(absl::Seconds(seconds), absl::Nanoseconds(1));
  // Example: "1e-10" is positive but truncates to zero nanoseconds, so it is ignored.
  if (d <= absl::ZeroDuration()) return std::nullopt;  // below one nanosecond
  return d;
}

absl::Duration msgMinute() {
  MinuteSlot& slot = minuteSlot();
  absl::MutexLock lock(&slot.mu);
  // Read once and cached, so later changes to the environment are not seen until the test reload.
  if (!slot.minute.has_value()) slot.minute = ReadMinute();
  return *slot.minute;
}

void ReloadMsgMinuteForTesting() {
  MinuteSlot& slot = minuteSlot();
  absl::MutexLock lock(&slot.mu);
  slot.minute = ReadMinute();
}

absl::Duration roundInterval(int64_t minutes) {
  // Example: DMK_MSG_MINUTE=1 and interval 5 give 5 seconds. Interval 0 gives one minute.
  return msgMinute() * (minutes < 1 ? int64_t{1} : minutes);
}

void messengerTick(absl::Time now) {
  const Config conf = getConf();
  if (!conf.SetupDone || !conf.MsgEnabled || conf.Messages.empty() || joPIDs().empty()) return;
  // The round clock moves even when the round is then skipped for hosted == -1 or an empty
  // password, so a skipped round is not made up later.
  const bool due = advanceRoundClock(now, roundInterval(conf.MsgInterval));
  const int hosted = hostedValue();
  const std::string pw = adminPassword();
  if (!due || hosted == -1 || pw.empty()) return;
  enqueue("chatround", pw, Json{{"auto", true}});
}

absl::StatusOr<std::string> chatJob(const std::string& name, const std::string& pw,
                                    const Json& args) {
  // Any name other than "chat" runs a round.
  if (name == "chat") return RunChat(pw, args);
  absl::StatusOr<std::string> result = RunRound(pw);
  // Only automatic rounds touch the error slot; a manual round's error is returned alone.
  if (IsAutomatic(args)) NoteRoundOutcome(result);
  return result;
}

void installChatJob() { setChatJobRunner(chatJob); }

void startMessenger() {
  installChatJob();
  // Forces the environment to be read now, before the loop's first tick.
  msgMinute();  // read the environment at start
  std::thread(MessengerLoop).detach();
}

void ResetMessengerForTesting() {
  RoundErrorSlot& slot = roundErrorSlot();
  absl::MutexLock lock(&slot.mu);
  slot.last.clear();
}

}  // namespace dmk
