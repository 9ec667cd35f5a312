/*
 * Keeps the activity log in one process-wide deque behind a mutex. AppendLog stamps each entry
 * with the local time, drops the oldest entries beyond kLogCapacity and bumps a change counter.
 * LogSnapshot copies the entries out, and logChanges lets a reader tell whether something built
 * from an earlier snapshot is stale without taking the lock.
 */
#include "server/activity_log.h"

#include <time.h>

#include <atomic>
#include <deque>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"

namespace dmk {
namespace {

struct ActivityLog {
  absl::Mutex mu;
  std::deque<LogEntry> entries ABSL_GUARDED_BY(mu);  // oldest first
  std::atomic<uint64_t> changes{0};                  // bumped under mu
};

ActivityLog& Log() {
  // The log is allocated once and never freed, so it stays usable from any thread until the
  // process ends.
  static ActivityLog* log = new ActivityLog();
  return *log;
}

std::string TimeOfDay() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return absl::StrFormat("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

const char* LogKindText(LogKind kind) {
  switch (kind) {
    case LogKind::kInfo:
      return "info";
    case LogKind::kOk:
      return "ok";
    case LogKind::kErr:
      return "err";
  }
  return "info";
}

void AppendLog(LogKind kind, std::string text) {
  ActivityLog& log = Log();
  absl::MutexLock lock(&log.mu);
  // The time is taken under the lock so that entries keep the order of their times.
  log.entries.push_back(LogEntry{TimeOfDay(), std::move(text), LogKindText(kind)});
  while (log.entries.size() > kLogCapacity) log.entries.pop_front();
  // The counter is bumped while the lock is held. A reader that sees the new count and then takes
  // a snapshot therefore finds this entry in it.
  ++log.changes;
}

uint64_t logChanges() { return Log().changes.load(); }

std::vector<LogEntry> LogSnapshot() {
  ActivityLog& log = Log();
  absl::MutexLock lock(&log.mu);
  return std::vector<LogEntry>(log.entries.begin(), log.entries.end());
}

void ClearLogForTesting() {
  ActivityLog& log = Log();
  absl::MutexLock lock(&log.mu);
  log.entries.clear();
  ++log.changes;
}

}  // namespace dmk
