#include "server/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "server/activity_log.h"
#include "server/front_door.h"
#include "server/job_queue.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

constexpr absl::Duration kIdleLimit = absl::Hours(12);
constexpr absl::Duration kFailureWindow = absl::Minutes(5);
constexpr size_t kMaxFailures = 5;
// Wrong passwords from all addresses together within the window; past it only
// an address without failures of its own may still log in.
constexpr size_t kMaxFailuresAllAddresses = 30;

// The session lock and the two tables it guards.
struct SessionTable {
  absl::Mutex mu;
  std::map<std::string, session> sessions ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<absl::Time>> login_failures ABSL_GUARDED_BY(mu);
  // Test hooks, set before any request is served.
  std::function<absl::Time()> clock ABSL_GUARDED_BY(mu);
  absl::Duration login_delay ABSL_GUARDED_BY(mu) = absl::Seconds(1);
};

SessionTable& Table() {
  static SessionTable* t = new SessionTable();
  return *t;
}

// Idle limits and failure windows are intervals: they run on the monotonic
// clock, so setting the wall clock neither ends sessions nor lifts a lock-out.
absl::Time Now(SessionTable& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(t.mu) {
  return t.clock ? t.clock() : MonotonicNow();
}

// The value of the first cookie named `dmk`, if any.
std::optional<std::string> SessionCookie(const Request& r) {
  for (const auto& [name, value] : r.headers.fields()) {
    if (!EqualsIgnoreAsciiCase(name, "Cookie")) continue;
    for (absl::string_view part : absl::StrSplit(value, ';')) {
      part = absl::StripLeadingAsciiWhitespace(part);
      if (absl::ConsumePrefix(&part, "dmk=")) {
        part = absl::StripTrailingAsciiWhitespace(part);
        // A quoted value is allowed by the cookie grammar.
        if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
          part = part.substr(1, part.size() - 2);
        }
        return std::string(part);
      }
    }
  }
  return std::nullopt;
}

// The text form of the client address (the IPv4 dotted form for an
// IPv4-mapped one), as the log shows it.
std::string AddressText(const Request& r) {
  const std::string& a = r.remote_addr;
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (absl::StartsWithIgnoreCase(host, "::ffff:") && host.find('.') != std::string::npos) {
    host = host.substr(7);
  }
  return host;
}

// The key failures are counted under. Any program on this PC can speak from
// every loopback address, so the whole loopback range is one key; an IPv6
// host usually holds a whole /64, so that is one key too.
std::string LockOutKey(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return "loopback";
    return address;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return "loopback";
    std::memset(&v6.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) {
      return std::string(text) + "/64";
    }
  }
  return address;
}

// Forgets failures older than the window and keys left without any; returns
// the failures left from all keys together.
size_t PruneFailures(SessionTable& t, absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(t.mu) {
  size_t total = 0;
  for (auto it = t.login_failures.begin(); it != t.login_failures.end();) {
    std::erase_if(it->second, [&](absl::Time at) { return now - at >= kFailureWindow; });
    if (it->second.empty()) {
      it = t.login_failures.erase(it);
    } else {
      total += it->second.size();
      ++it;
    }
  }
  return total;
}

}  // namespace

std::string token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source failing is not something to work around
    // with a weaker token.
    std::abort();
  }
  return absl::WebSafeBase64Escape(
      absl::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::optional<session> getSession(const Request& r) {
  std::optional<std::string> tok = SessionCookie(r);
  if (!tok.has_value()) return std::nullopt;
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  auto it = t.sessions.find(*tok);
  absl::Time now = Now(t);
  if (it != t.sessions.end() && now - it->second.seen <= kIdleLimit) {
    it->second.seen = now;
    return it->second;
  }
  if (it != t.sessions.end()) t.sessions.erase(it);
  return std::nullopt;
}

bool anySessionSeenWithin(absl::Duration window) {
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  absl::Time now = Now(t);
  for (const auto& [tok, s] : t.sessions) {
    if (now - s.seen <= window) return true;
  }
  return false;
}

HttpHandler requireLogin(SessionHandler endpoint) {
  return [endpoint = std::move(endpoint)](const Request& r, Response* w) {
    std::optional<session> s = getSession(r);
    if (!s.has_value()) return fail(w, 401, "Not logged in");
    endpoint(r, w, *s);
  };
}

bool setupGate(Response* w, const Request& r) {
  if (getConf().SetupDone) {
    if (!getSession(r).has_value()) {
      fail(w, 401, "Not logged in");
      return false;
    }
    return true;
  }
  if (!isLocal(r)) {
    fail(w, 403, "Run the first setup on the host PC itself.");
    return false;
  }
  return true;
}

void loginEndpoint(const Request& r, Response* w) {
  if (!getConf().SetupDone) return fail(w, 409, "Finish the setup first.");
  const std::string address = AddressText(r);
  const std::string key = LockOutKey(address);
  SessionTable& t = Table();
  size_t failures = 0;
  bool all_locked = false;
  {
    absl::MutexLock lock(&t.mu);
    all_locked = PruneFailures(t, Now(t)) >= kMaxFailuresAllAddresses;
    auto it = t.login_failures.find(key);
    failures = it == t.login_failures.end() ? 0 : it->second.size();
  }
  if (failures >= kMaxFailures || (all_locked && failures > 0)) {
    return fail(w, 429, "Too many wrong passwords. Try again in 5 minutes.");
  }
  std::string password;
  // An unreadable body leaves the password empty: it counts as a wrong one.
  readBody(r, JsonFields().Text("password", &password)).IgnoreError();
  if (!checkPassword(password)) {
    absl::Duration delay;
    {
      absl::MutexLock lock(&t.mu);
      t.login_failures[key].push_back(Now(t));
      delay = t.login_delay;
    }
    absl::SleepFor(delay);
    if (all_locked) return fail(w, 429, "Too many wrong passwords. Try again in 5 minutes.");
    return fail(w, 401, "Wrong password. Use the Remote Admin password from admin.cfg.");
  }
  std::string tok = token();
  {
    absl::MutexLock lock(&t.mu);
    t.sessions[tok] = session{password, Now(t)};
  }
  setLastLoginPassword(password);
  w->headers.Add("Set-Cookie", "dmk=" + tok + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  logf(LogKind::kInfo, "Logged in from %s", address);
  if (!joPIDs().empty()) enqueue("refresh", password, Json{{"auto", true}});
  Json ok = Json::object();
  ok["ok"] = true;
  writeJSON(w, 200, ok);
}

void logoutEndpoint(const Request& r, Response* w, const session&) {
  if (std::optional<std::string> tok = SessionCookie(r); tok.has_value()) {
    SessionTable& t = Table();
    absl::MutexLock lock(&t.mu);
    t.sessions.erase(*tok);
  }
  w->headers.Add("Set-Cookie", "dmk=; Path=/; Max-Age=0");
  Json ok = Json::object();
  ok["ok"] = true;
  writeJSON(w, 200, ok);
}

void ResetSessionsForTesting() {
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  t.sessions.clear();
  t.login_failures.clear();
}

size_t LoginFailureEntriesForTesting() {
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  return t.login_failures.size();
}

std::string AddSessionForTesting(const std::string& pw) {
  std::string tok = token();
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  t.sessions[tok] = session{pw, Now(t)};
  return tok;
}

void SetSessionClockForTesting(std::function<absl::Time()> now) {
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  t.clock = std::move(now);
}

void SetLoginDelayForTesting(absl::Duration delay) {
  SessionTable& t = Table();
  absl::MutexLock lock(&t.mu);
  t.login_delay = delay;
}

}  // namespace dmk
