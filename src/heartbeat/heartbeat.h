// Whether a newer NovaHQ Heartbeat DLL than the installed one is published:
// the summary the state document shows as `heartbeat`, and the check of the
// publisher's latest GitHub release that runs on a task of its own (one at a
// time; on its own every 6 hours, on request every 2 minutes, both counted
// from the end of the last check).
#ifndef DMK_HEARTBEAT_HEARTBEAT_H_
#define DMK_HEARTBEAT_HEARTBEAT_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "config/json_util.h"

namespace dmk {

inline constexpr char kPublisher[] = "Novahq-net";
inline constexpr char kPublisherPage[] = "https://github.com/Novahq-net";
inline constexpr char kDefaultGhApi[] = "https://api.github.com";

struct HeartbeatInfo {
  std::string Installed;  // "", "unknown" or a version
  std::string Latest;     // "" before the first successful check
  std::string URL;        // the release page, or the publisher's page
  bool Update = false;
  int64_t Checked = 0;  // Unix seconds of the end of the last check
  std::string Error;    // of the last check; left out of the JSON when empty
};

// {"installed", "latest", "url", "update", "checked", "error" when not empty}.
Json HeartbeatInfoJson(const HeartbeatInfo& info);

// The summary for the configured game folder. Starts a check on a task of its
// own first when none runs and the last one ended more than 6 hours ago, or,
// with `force`, more than 2 minutes ago. Never waits for the check.
HeartbeatInfo heartbeatInfo(bool force);

// Whether heartbeatInfo(false) would start a check now.
bool heartbeatCheckDue();

// Counts the changes of the stored check result (bumped under the heartbeat
// lock), for readers that keep something built from it.
uint64_t heartbeatChanges();

// One check against GitHub; stores its outcome and clears the running flag.
void checkLatest();

// The API base: DMK_GH_API when set and not empty (read at first use), else
// the public GitHub REST API.
std::string ghApiBase();

// Test hooks. Wait until no check runs (false on time-out); forget every
// result, the remembered repository and the API base; count started checks.
bool WaitForCheckForTesting(absl::Duration timeout);
void ResetHeartbeatForTesting();
int ChecksStartedForTesting();
// The remembered repository name.
std::string RememberedRepoForTesting();

}  // namespace dmk

#endif  // DMK_HEARTBEAT_HEARTBEAT_H_
