#include "server/state_endpoint.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admin/presets.h"
#include "bot/bot.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "heartbeat/heartbeat.h"
#include "messages/msg_info.h"
#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/front_door.h"
#include "server/job_queue.h"
#include "server/json_reply.h"
#include "server/session.h"

namespace dmk {
namespace {

constexpr size_t kLogInState = 40;

template <typename T>
Json ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return Json(nullptr);
  Json arr = Json::array();
  for (const T& item : items) arr.push_back(item);
  return arr;
}

Json JobJson(const JobInfo& info) {
  Json j = Json::object();
  j["current"] = info.Current;
  if (info.Progress.has_value()) {
    Json p = Json::object();
    for (const auto& [k, v] : *info.Progress) p[k] = v;
    j["progress"] = std::move(p);
  } else {
    j["progress"] = nullptr;
  }
  j["queued"] = TextListOrNull(info.Queued);
  return j;
}

Json LogJson(const std::vector<LogEntry>& log) {
  if (log.empty()) return Json(nullptr);
  Json arr = Json::array();
  size_t first = log.size() > kLogInState ? log.size() - kLogInState : 0;
  for (size_t i = first; i < log.size(); ++i) {
    Json e = Json::object();
    e["t"] = log[i].T;
    e["text"] = log[i].Text;
    e["kind"] = log[i].Kind;
    arr.push_back(std::move(e));
  }
  return arr;
}

}  // namespace

Json GameStateJson(const GameState& s) {
  Json j = Json::object();
  j["missions"] = ListOrNull(s.Missions);
  j["players"] = ListOrNull(s.Players);
  j["players_raw"] = s.PlayersRaw;
  if (s.Settings.empty()) {
    j["settings"] = nullptr;
  } else {
    Json settings = Json::object();  // std::map: keys in ascending order
    for (const auto& [k, v] : s.Settings) settings[k] = v;
    j["settings"] = std::move(settings);
  }
  j["gamestate"] = s.GameStateWord;
  j["updated"] = s.Updated;
  return j;
}

void stateEndpoint(const Request& r, Response* w) {
  const Config conf = getConf();
  Json doc = Json::object();
  doc["setup_done"] = conf.SetupDone;
  doc["version"] = kVersion;
  doc["local"] = isLocal(r);
  doc["os"] = "linux";
  std::optional<session> s = getSession(r);
  if (!conf.SetupDone || !s.has_value()) {
    doc["authed"] = false;
    return writeJSON(w, 200, doc);
  }
  // Each source is copied under its own lock, one after the other.
  const GameState state = gameState();
  const JobInfo job = jobInfo();
  const std::vector<LogEntry> log = LogSnapshot();
  doc["authed"] = true;
  doc["running"] = !joPIDs().empty();
  doc["state"] = GameStateJson(state);
  doc["hosted"] = hostedValue();
  doc["job"] = JobJson(job);
  doc["log"] = LogJson(log);
  Json setkeys = Json::object();
  for (const auto& [name, kind] : settableKinds()) setkeys[name] = kind;
  doc["setkeys"] = std::move(setkeys);
  doc["heartbeat"] = HeartbeatInfoJson(heartbeatInfo(false));
  doc["msg"] = msgInfo();
  doc["presets"] = presetList();
  doc["bot"] = botInfo();
  Json chat = Json::array();
  for (const std::string& line : chatLines()) chat.push_back(line);
  doc["chat"] = std::move(chat);
  Json c = Json::object();
  c["jo_dir"] = conf.JODir;
  c["rat_host"] = conf.RATHost;
  c["rat_port"] = conf.RATPort;
  c["rat_user"] = conf.RATUser;
  c["lan_access"] = conf.LANAccess;
  c["web_port"] = conf.WebPort;
  c["autostart"] = autostartEnabled();
  c["lan_ip"] = lanIP();
  c["shuffle"] = conf.ShuffleFill;
  doc["conf"] = std::move(c);
  writeJSON(w, 200, doc);
}

}  // namespace dmk
