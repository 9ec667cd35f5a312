// The activity log: the latest 120 human-readable events (start, logins,
// admin actions and their results), in memory only, written through logf from
// any thread and shown by the page in the state document.
#ifndef DMK_SERVER_ACTIVITY_LOG_H_
#define DMK_SERVER_ACTIVITY_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"

namespace dmk {

enum class LogKind { kInfo, kOk, kErr };

// "info", "ok" or "err".
const char* LogKindText(LogKind kind);

struct LogEntry {
  std::string T;     // local time of day, "21:07:05"
  std::string Text;  // the formatted message
  std::string Kind;  // "info", "ok" or "err"
};

inline constexpr size_t kLogCapacity = 120;

// Appends an entry whose text is already formatted.
void AppendLog(LogKind kind, std::string text);

// Formats the message from a printf-style format checked at compile time and
// appends it. Only the format is interpreted: "%" signs inside the arguments
// are written as they are.
template <typename... Args>
void logf(LogKind kind, const absl::FormatSpec<Args...>& format, const Args&... args) {
  AppendLog(kind, absl::StrFormat(format, args...));
}

// A copy of the whole log, oldest entry first.
std::vector<LogEntry> LogSnapshot();

// Counts the entries appended (and clears), for readers that keep something
// built from the log.
uint64_t logChanges();

// Empties the log. For tests only.
void ClearLogForTesting();

}  // namespace dmk

#endif  // DMK_SERVER_ACTIVITY_LOG_H_
