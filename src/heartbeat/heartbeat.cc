/*
 * Keeps one process-wide State under a single mutex: the last check result, the remembered
 * repository, a running flag and a change counter. heartbeatInfo reads the state, and when a check
 * is due it sets running and starts a detached thread with checkLatest. checkLatest queries GitHub
 * without the lock, then stores the outcome, stamps the time, clears running and bumps the
 * counter. FindRelease tries the remembered repository first, then the publisher's repository list
 * with names containing "heartbeat" first, at most eight. The installed version comes from the DLL
 * cache and is compared with newer.
 */
#include "heartbeat/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "heartbeat/dll_version.h"
#include "heartbeat/gh_get.h"
#include "heartbeat/version.h"

namespace dmk {
namespace {

constexpr absl::Duration kAutoAge = absl::Hours(6);
constexpr absl::Duration kForcedAge = absl::Seconds(120);
// The most repositories tried from the list after reordering, bounding the number of requests.
constexpr size_t kReposTried = 8;

struct State {
  absl::Mutex mu;
  std::string latest ABSL_GUARDED_BY(mu);
  std::string url ABSL_GUARDED_BY(mu);
  int64_t checked ABSL_GUARDED_BY(mu) = 0;
  std::string error ABSL_GUARDED_BY(mu);
  std::string repo ABSL_GUARDED_BY(mu);  // the repository of the last release found
  bool running ABSL_GUARDED_BY(mu) = false;
  int started ABSL_GUARDED_BY(mu) = 0;
  std::optional<std::string> base ABSL_GUARDED_BY(mu);
  // Atomic so heartbeatChanges can read it without taking the lock.
  std::atomic<uint64_t> changes{0};  // of latest, url, checked, error (bumped under mu)

  // A zero `checked` counts as infinitely old, so the first call is due unless a check runs.
  // Example: 3 minutes after a check, only a forced call is due, since 3 minutes exceed 120
  // seconds but not 6 hours.
  bool Due(bool force) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const absl::Duration age =
        checked == 0 ? absl::InfiniteDuration() : absl::Now() - absl::FromUnixSeconds(checked);
    return !running && (age > kAutoAge || (force && age > kForcedAge));
  }
};

State& S() {
  static State* s = new State;
  return *s;
}

struct Found {
  std::string repo;
  std::string version;
  std::string url;
};

// The latest release of `repo` when it carries the DLL.
std::optional<Found> TryRepo(const std::string& base, const std::string& repo) {
  Json doc;
  // Any failure here, such as a 404 or a rate limit, only skips this repository; its reason is
  // dropped.
  if (!ghGet(absl::StrCat(base, "/repos/", kPublisher, "/", repo, "/releases/latest"), &doc).ok()) {
    return std::nullopt;
  }
  const ghRelease release = DecodeRelease(doc);
  const ReleaseVersion v = releaseVersion(release);
  // Only a release carrying an asset with the DLL's name prefix counts.
  if (!v.found) return std::nullopt;
  return Found{repo, v.version, release.URL};
}

absl::StatusOr<Found> FindRelease(const std::string& base, const std::string& remembered) {
  // A remembered repository that still has a matching release saves the listing request.
  if (!remembered.empty()) {
    if (std::optional<Found> f = TryRepo(base, remembered)) return *f;
  }
  Json list;
  if (absl::Status st =
          ghGet(absl::StrCat(base, "/users/", kPublisher, "/repos?per_page=100"), &list);
      !st.ok()) {
    return st;
  }
  std::vector<std::string> names;
  // Non-object entries are skipped and "name" is matched without regard to case; a null answer
  // leaves no names and ends in NotFound.
  if (list.is_array()) {
    for (const Json& repo : list) {
      if (!repo.is_object()) continue;
      for (const auto& [key, value] : repo.items()) {
        if (EqualsIgnoreAsciiCase(key, "name") && value.is_string()) {
          names.push_back(value.get<std::string>());
          break;
        }
      }
    }
  } else if (!list.is_null()) {
    return absl::DataLossError("could not read GitHub's answer: not a list of repositories");
  }
  // The stable order keeps GitHub's listing order within each group. Example: ["tools",
  // "NHQHeartbeat", "site"] becomes ["NHQHeartbeat", "tools", "site"].
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) {
    return absl::StrContains(absl::AsciiStrToLower(n), "heartbeat");
  });
  if (names.size() > kReposTried) names.resize(kReposTried);
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (std::optional<Found> f = TryRepo(base, name)) return *f;
  }
  return absl::NotFoundError("no NovaHQ Heartbeat release found on GitHub");
}

}  // namespace

std::string ghApiBase() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  // The environment is read once and kept until the reset hook clears it.
  if (!s.base.has_value()) {
    const char* env = std::getenv("DMK_GH_API");
    s.base = (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultGhApi);
  }
  return *s.base;
}

Json HeartbeatInfoJson(const HeartbeatInfo& info) {
  Json j = Json::object();
  j["installed"] = info.Installed;
  j["latest"] = info.Latest;
  j["url"] = info.URL;
  j["update"] = info.Update;
  j["checked"] = info.Checked;
  if (!info.Error.empty()) j["error"] = info.Error;
  return j;
}

void checkLatest() {
  const std::string base = ghApiBase();
  State& s = S();
  std::string remembered;
  {
    absl::MutexLock lock(&s.mu);
    remembered = s.repo;
  }
  absl::StatusOr<Found> found = FindRelease(base, remembered);
  absl::MutexLock lock(&s.mu);
  ++s.changes;
  // Stamped on failure too, so a failing check waits the same interval before the next automatic
  // one.
  s.checked = absl::ToUnixSeconds(absl::Now());
  s.running = false;
  if (found.ok()) {
    s.repo = found->repo;
    s.latest = found->version;
    s.error.clear();
    // The page links to it: a third party's text, so only a web address is
    // taken; anything else (javascript:, data:, a bare word) gives the
    // publisher's page.
    s.url = absl::StartsWithIgnoreCase(found->url, "https://") ? found->url : kPublisherPage;
  } else {
    // On failure the previous latest, url and repo stay as they were.
    s.error = std::string(found.status().message());
    if (s.error.empty()) s.error = "could not check";
  }
}

HeartbeatInfo heartbeatInfo(bool force) {
  HeartbeatInfo info;
  State& s = S();
  {
    absl::MutexLock lock(&s.mu);
    if (s.Due(force)) {
      s.running = true;
      ++s.started;
      // running is set before the thread starts, so concurrent callers cannot start a second
      // check; checkLatest clears it.
      std::thread(checkLatest).detach();
    }
    info.Latest = s.latest;
    info.URL = s.url;
    info.Checked = s.checked;
    info.Error = s.error;
  }
  // Read outside this lock; the DLL cache takes its own.
  info.Installed = installedHeartbeat(getConf().JODir);
  if (info.URL.empty()) info.URL = kPublisherPage;
  // Only a real installed version and a known latest are compared. Example: latest "1.5.0" and
  // installed "1.4.2" give true.
  info.Update = !info.Installed.empty() && info.Installed != "unknown" && !info.Latest.empty() &&
                newer(info.Latest, info.Installed);
  return info;
}

bool WaitForCheckForTesting(absl::Duration timeout) {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  // AssertHeld satisfies the thread-safety analysis; AwaitWithTimeout evaluates the condition with
  // the mutex held.
  auto idle = [&s] {
    s.mu.AssertHeld();
    return !s.running;
  };
  return s.mu.AwaitWithTimeout(absl::Condition(&idle), timeout);
}

void ResetHeartbeatForTesting() {
  // Waits first so that a running check cannot write its result after the reset; running itself is
  // not touched.
  WaitForCheckForTesting(absl::Seconds(60));
  State& s = S();
  absl::MutexLock lock(&s.mu);
  s.latest.clear();
  s.url.clear();
  s.checked = 0;
  s.error.clear();
  s.repo.clear();
  s.started = 0;
  s.base.reset();
  ++s.changes;
}

bool heartbeatCheckDue() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  return s.Due(false);
}

uint64_t heartbeatChanges() { return S().changes.load(); }

int ChecksStartedForTesting() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  return s.started;
}

std::string RememberedRepoForTesting() {
  State& s = S();
  absl::MutexLock lock(&s.mu);
  return s.repo;
}

}  // namespace dmk
