#include "server/setup_endpoints.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "platform_linux/autostart.h"
#include "platform_linux/candidates.h"
#include "platform_linux/game_process.h"
#include "server/activity_log.h"
#include "server/front_door.h"
#include "server/json_reply.h"
#include "server/restart_queue.h"

namespace dmk {
namespace {

constexpr absl::Duration kRestartDelay = absl::Milliseconds(500);

struct RestartCounter {
  absl::Mutex mu;
  int scheduled ABSL_GUARDED_BY(mu) = 0;
};

RestartCounter& Counter() {
  static RestartCounter* c = new RestartCounter();
  return *c;
}

// Signals the serve loop from a task of its own, after the reply has gone
// out, so the request never waits for the listener.
void ScheduleRestart() {
  {
    RestartCounter& c = Counter();
    absl::MutexLock lock(&c.mu);
    ++c.scheduled;
  }
  std::thread([] {
    absl::SleepFor(kRestartDelay);
    RequestRestart();
  }).detach();
}

// A folder as pasted: white space trimmed, then the double quotes at either
// end removed.
std::string CleanFolder(const std::string& dir) {
  absl::string_view s = absl::StripAsciiWhitespace(dir);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

struct SaveRequest {
  std::string dir;
  std::string rat_host;
  std::string rat_user;
  bool lan_access = false;
  int64_t web_port = 0;
  bool autostart = false;
  bool has_enable = false;  // the "enable" member was present (and not null)
  int64_t enable_port = 0;
  std::string enable_user;
  std::string enable_pass;
};

absl::Status DecodeSave(const Request& r, SaveRequest* q) {
  return readBody(r, JsonFields()
                         .Text("dir", &q->dir)
                         .Text("rat_host", &q->rat_host)
                         .Text("rat_user", &q->rat_user)
                         .Bool("lan_access", &q->lan_access)
                         .Int("web_port", &q->web_port)
                         .Bool("autostart", &q->autostart)
                         .Object("enable", [q](const Json& v, JsonFields::Mode mode) {
                           q->has_enable = true;
                           return JsonFields()
                               .Int("port", &q->enable_port)
                               .Text("user", &q->enable_user)
                               .Text("pass", &q->enable_pass)
                               .Decode(v, mode);
                         }));
}

}  // namespace

int RestartsScheduledForTesting() {
  RestartCounter& c = Counter();
  absl::MutexLock lock(&c.mu);
  return c.scheduled;
}

void setupScanEndpoint(const Request&, Response* w) {
  Config c = getConf();
  Json candidates = Json::array();
  for (const std::string& dir : findJOCandidates()) candidates.push_back(dir);
  Json reply = Json::object();
  reply["os"] = "linux";
  reply["candidates"] = std::move(candidates);
  reply["jo_dir"] = c.JODir;
  reply["rat_host"] = c.RATHost;
  reply["rat_user"] = c.RATUser;
  reply["lan_access"] = c.LANAccess;
  reply["web_port"] = c.WebPort;
  reply["setup_done"] = c.SetupDone;
  reply["lan_ip"] = lanIP();
  reply["autostart"] = autostartEnabled();
  writeJSON(w, 200, reply);
}

void setupCheckEndpoint(const Request& r, Response* w) {
  std::string dir;
  const bool decoded = readBody(r, JsonFields().Text("dir", &dir)).ok();
  const std::string folder = CleanFolder(dir);
  // An empty folder (also one that was only quotes) would make the file
  // tests look in the program's working folder.
  if (!decoded || folder.empty()) {
    fail(w, 400, "Enter the folder where JointOps.exe is.");
    return;
  }
  AdminInfo info = adminInfo(folder);
  if (!info.HasExe) {
    fail(w, 400, "JointOps.exe was not found in that folder.");
    return;
  }
  Json reply = Json::object();
  reply["dir"] = folder;
  reply["info"] = AdminInfoJson(info);
  reply["running"] = !joPIDs().empty();
  writeJSON(w, 200, reply);
}

void setupSaveEndpoint(const Request& r, Response* w) {
  SaveRequest q;
  if (!DecodeSave(r, &q).ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  // The folder is cleaned as the check cleans it, so a folder the check
  // accepted in quotes is saved without them.
  q.dir = CleanFolder(q.dir);
  AdminInfo info = adminInfo(q.dir);
  if (q.dir.empty() || !info.HasExe || !info.HasGameCfg) {
    fail(w, 400, "JointOps.exe or game.cfg was not found in that folder.");
    return;
  }
  if (!ParseIp(q.rat_host).has_value()) {
    fail(w, 400, "Remote Admin address must be an IP address, for example " + info.LANIP);
    return;
  }
  if (q.web_port < 1024 || q.web_port > 65535) {
    fail(w, 400, "Web page port: choose a number between 1024 and 65535 (default 8787).");
    return;
  }

  int64_t port = 0;
  std::string user;
  if (q.has_enable) {
    // The game writes game.cfg back when it exits, which would undo the port.
    if (!joPIDs().empty()) {
      fail(w, 409, "Close Joint Operations first. The game overwrites game.cfg when it exits.");
      return;
    }
    if (absl::Status s = enableRAT(q.dir, q.enable_port, q.enable_user, q.enable_pass, q.rat_host);
        !s.ok()) {
      fail(w, 400, std::string(s.message()));
      return;
    }
    port = q.enable_port;
    user = absl::AsciiStrToLower(q.enable_user);
    logf(LogKind::kOk, "Remote Admin enabled on port %d for user %s", port, user);
  } else {
    port = info.Port;
    user = absl::AsciiStrToLower(q.rat_user);
  }
  if (port == 0) {
    fail(w, 400, "Remote Admin is still off. Turn it on in this step.");
    return;
  }
  if (user.empty()) {
    fail(w, 400, "Choose the Remote Admin user.");
    return;
  }

  // The old values are taken in the same update, so a concurrent save
  // cannot slip in between and hide a change.
  int64_t old_port = 0;
  bool old_lan = false;
  absl::Status saved = updateConf([&](Config& c) {
    old_port = c.WebPort;
    old_lan = c.LANAccess;
    c.JODir = q.dir;
    c.RATHost = q.rat_host;
    c.RATPort = port;
    c.RATUser = user;
    c.LANAccess = q.lan_access;
    c.WebPort = q.web_port;
    c.SetupDone = true;
  });
  if (!saved.ok()) {
    fail(w, 500, absl::StrCat("Could not save settings: ", saved.message()));
    return;
  }
  setAutostart(q.autostart).IgnoreError();

  const bool restart = q.web_port != old_port || q.lan_access != old_lan;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["restart"] = restart;
  reply["web_port"] = q.web_port;
  writeJSON(w, 200, reply);
  if (restart) ScheduleRestart();
}

}  // namespace dmk
