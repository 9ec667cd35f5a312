#include "server/state_endpoint.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/time/clock.h"
#include "admin/presets.h"
#include "bot/bot.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "heartbeat/heartbeat.h"
#include "messages/msg_info.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/autostart.h"
#include "platform_linux/game_process.h"
#include "platform_linux/game_watch.h"
#include "platform_linux/paths.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/front_door.h"
#include "server/job_queue.h"
#include "server/json_reply.h"
#include "server/session.h"
#include "server/state_cache.h"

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

Json SetkeysJson() {
  Json setkeys = Json::object();
  for (const auto& [name, kind] : settableKinds()) setkeys[name] = kind;
  return setkeys;
}

Json ChatJson(const std::vector<std::string>& lines) {
  Json chat = Json::array();
  for (const std::string& line : lines) chat.push_back(line);
  return chat;
}

Json ConfJson(const Config& conf, bool autostart, const std::string& lan_ip) {
  Json c = Json::object();
  c["jo_dir"] = conf.JODir;
  c["rat_host"] = conf.RATHost;
  c["rat_port"] = conf.RATPort;
  c["rat_user"] = conf.RATUser;
  c["lan_access"] = conf.LANAccess;
  c["web_port"] = conf.WebPort;
  c["autostart"] = autostart;
  c["lan_ip"] = lan_ip;
  c["shuffle"] = conf.ShuffleFill;
  return c;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// ---- The kept document ----

// A copy of the settings with the change count it was taken at (or later).
struct Settings {
  uint64_t changes = 0;
  std::shared_ptr<const Config> conf;
};

// What stat tells of a file, to notice that it changed: nothing when it is
// missing, else its inode, size and times (to the nanosecond).
using FileStamp = std::tuple<bool, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>;

FileStamp Stamp(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {true,
          static_cast<int64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

using Bytes = CachedPart<uint64_t>::Bytes;

// Files and the LAN address are outside the program; what they were is kept
// for up to a second (the program's own file writes show at once).
constexpr absl::Duration kOutsideAge = absl::Seconds(1);
using FileLook = RecentLook<std::pair<std::string, uint64_t>, FileStamp>;

// The whole document as a logged-in page gets it, for one value of `local`:
// the kept parts it joins (held, so that an address is never reused for other
// bytes while it is a key) and the per-request members.
struct DocKey {
  bool running = false;
  std::array<Bytes, 11> parts;
  bool operator==(const DocKey&) const = default;
};

// Every kept part, with what its key is made of.
struct Kept {
  CachedPart<uint64_t, Config> settings;  // settings
  CachedPart<uint64_t> state;             // live state
  CachedPart<uint64_t> hosted;            // live state
  CachedPart<uint64_t> job;               // job info
  CachedPart<uint64_t> log;               // activity log
  // check result, settings (the game folder), dinput8.dll, whether a check is due
  CachedPart<std::tuple<uint64_t, uint64_t, FileStamp, bool>> heartbeat;
  // settings, the round clock, admin.cfg, the second
  CachedPart<std::tuple<uint64_t, uint64_t, FileStamp, int64_t>> msg;
  CachedPart<uint64_t> presets;                              // settings
  CachedPart<std::tuple<uint64_t, uint64_t>> bot;            // settings, bot state
  CachedPart<uint64_t> chat;                                 // chat lines
  CachedPart<std::tuple<uint64_t, bool, std::string>> conf;  // settings, autostart, LAN address
  CachedPart<DocKey> doc[2];                                 // the parts; [local]
  FileLook dll{kOutsideAge};
  FileLook admin_cfg{kOutsideAge};
  RecentLook<int, std::string> lan{kOutsideAge};
};

Kept& K() {
  static Kept* kept = new Kept();
  return *kept;
}

Settings KeptSettings() {
  const uint64_t changes = confChanges();
  return {changes, K().settings.Get(changes, getConf)};
}

// The settable-settings table never changes.
Bytes KeptSetkeys() {
  static const Bytes* bytes =
      new Bytes(std::make_shared<const std::string>(EncodeJson(SetkeysJson())));
  return *bytes;
}

const std::string& VersionText() {
  static const std::string* text = new std::string(EncodeJson(Json(kVersion)));
  return *text;
}

Bytes KeptState() {
  return K().state.Get(liveStateChanges(), [] { return EncodeJson(GameStateJson(gameState())); });
}
Bytes KeptHosted() {
  return K().hosted.Get(liveStateChanges(), [] { return EncodeJson(Json(hostedValue())); });
}
Bytes KeptJob() {
  return K().job.Get(jobInfoChanges(), [] { return EncodeJson(JobJson(jobInfo())); });
}
Bytes KeptLog() {
  return K().log.Get(logChanges(), [] { return EncodeJson(LogJson(LogSnapshot())); });
}
// A file's stamp, at most kOutsideAge old, or fresh after the program wrote a file.
FileStamp RecentStamp(FileLook& look, const std::string& path) {
  return look.Get({path, ownFileWrites()}, [&] { return Stamp(path); });
}

// The heartbeat summary changes with the stored check result and with the
// installed DLL (read again when its time or size changes). When a check falls
// due, the summary is asked for again, which starts the check.
Bytes KeptHeartbeat(const Settings& s) {
  const std::string dll = s.conf->JODir.empty() ? "" : JoinPath(s.conf->JODir, "dinput8.dll");
  return K().heartbeat.Get(
      {heartbeatChanges(), s.changes, RecentStamp(K().dll, dll), heartbeatCheckDue()},
      [] { return EncodeJson(HeartbeatInfoJson(heartbeatInfo(false))); });
}
// The message summary changes with the settings, the round clock and the
// rights in admin.cfg. admin.cfg is also read again every second, for edits
// its time stamps cannot tell apart (the same size within one clock tick).
Bytes KeptMsg(const Settings& s) {
  const std::string admin_cfg = JoinPath(s.conf->JODir, "admin.cfg");
  return K().msg.Get({s.changes, lastRoundChanges(), RecentStamp(K().admin_cfg, admin_cfg),
                      absl::ToUnixSeconds(absl::Now())},
                     [] { return EncodeJson(msgInfo()); });
}
Bytes KeptPresets(const Settings& s) {
  return K().presets.Get(s.changes, [] { return EncodeJson(presetList()); });
}
Bytes KeptBot(const Settings& s) {
  return K().bot.Get({s.changes, botChanges()}, [] { return EncodeJson(botInfo()); });
}
Bytes KeptChat() {
  return K().chat.Get(chatChanges(), [] { return EncodeJson(ChatJson(chatLines())); });
}
// lanIP takes a socket and a route lookup, which cost as much as the rest of
// the document, so its answer is kept for up to kOutsideAge.
std::string RecentLanIP() { return K().lan.Get(0, lanIP); }

Bytes KeptConf(const Settings& s) {
  const bool autostart = autostartEnabled();
  std::string lan_ip = RecentLanIP();
  return K().conf.Get({s.changes, autostart, lan_ip},
                      [&] { return EncodeJson(ConfJson(*s.conf, autostart, lan_ip)); });
}

// Appends `"name":value` to an object being written.
void Member(std::string* out, std::string_view name, std::string_view value) {
  if (out->size() > 1) out->push_back(',');  // not right after the "{"
  out->push_back('"');
  out->append(name);
  out->append("\":");
  out->append(value);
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
  const Settings settings = KeptSettings();
  const bool local = isLocal(r);
  if (!settings.conf->SetupDone || !getSession(r).has_value()) {
    std::string doc = "{";
    Member(&doc, "setup_done", Bool(settings.conf->SetupDone));
    Member(&doc, "version", VersionText());
    Member(&doc, "local", Bool(local));
    Member(&doc, "os", "\"linux\"");
    Member(&doc, "authed", "false");
    doc += '}';
    return writeJSONText(w, 200, std::move(doc));
  }
  const bool running = gameRunningWatched();  // the game watcher, at most a second old
  // Each member in document order, with the sources its kept bytes follow.
  const std::pair<const char*, Bytes> kept[] = {
      {"state", KeptState()},                  // live state
      {"hosted", KeptHosted()},                // live state
      {"job", KeptJob()},                      // job queue
      {"log", KeptLog()},                      // activity log
      {"setkeys", KeptSetkeys()},              // fixed
      {"heartbeat", KeptHeartbeat(settings)},  // check result, settings, dinput8.dll
      {"msg", KeptMsg(settings)},              // settings, round clock, admin.cfg
      {"presets", KeptPresets(settings)},      // settings
      {"bot", KeptBot(settings)},              // settings, bot state
      {"chat", KeptChat()},                    // chat lines
      {"conf", KeptConf(settings)},            // settings, autostart, LAN address
  };
  DocKey key;
  key.running = running;
  static_assert(std::size(kept) == std::tuple_size_v<decltype(key.parts)>);
  for (size_t i = 0; i < std::size(kept); ++i) key.parts[i] = kept[i].second;
  // The joined document is kept too, and sent as it is while no part moved.
  Bytes doc = K().doc[local ? 1 : 0].Get(key, [&] {
    size_t size = 128;
    for (const auto& [name, bytes] : kept) size += bytes->size() + 16;
    std::string text;
    text.reserve(size);
    text.push_back('{');
    Member(&text, "setup_done", "true");
    Member(&text, "version", VersionText());
    Member(&text, "local", Bool(local));
    Member(&text, "os", "\"linux\"");
    Member(&text, "authed", "true");
    Member(&text, "running", Bool(running));
    for (const auto& [name, bytes] : kept) Member(&text, name, *bytes);
    text += "}\n";
    return text;
  });
  writeJSONKept(w, 200, std::move(doc));
}

void stateEndpointUncachedForTesting(const Request& r, Response* w) {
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
  doc["setkeys"] = SetkeysJson();
  doc["heartbeat"] = HeartbeatInfoJson(heartbeatInfo(false));
  doc["msg"] = msgInfo();
  doc["presets"] = presetList();
  doc["bot"] = botInfo();
  doc["chat"] = ChatJson(chatLines());
  doc["conf"] = ConfJson(conf, autostartEnabled(), lanIP());
  writeJSON(w, 200, doc);
}

std::vector<StateMemberForTesting> StateMembersForTesting() {
  auto text = [](auto build) { return [build] { return EncodeJson(build()); }; };
  return {
      {"running", text([] { return Json(!joPIDs().empty()); }),
       [] { return std::string(Bool(gameRunningWatched())); }},
      {"state", text([] { return GameStateJson(gameState()); }), [] { return *KeptState(); }},
      {"hosted", text([] { return Json(hostedValue()); }), [] { return *KeptHosted(); }},
      {"job", text([] { return JobJson(jobInfo()); }), [] { return *KeptJob(); }},
      {"log", text([] { return LogJson(LogSnapshot()); }), [] { return *KeptLog(); }},
      {"setkeys", text(SetkeysJson), [] { return *KeptSetkeys(); }},
      {"heartbeat", text([] { return HeartbeatInfoJson(heartbeatInfo(false)); }),
       [] { return *KeptHeartbeat(KeptSettings()); }},
      {"msg", text(msgInfo), [] { return *KeptMsg(KeptSettings()); }},
      {"presets", text(presetList), [] { return *KeptPresets(KeptSettings()); }},
      {"bot", text(botInfo), [] { return *KeptBot(KeptSettings()); }},
      {"chat", text([] { return ChatJson(chatLines()); }), [] { return *KeptChat(); }},
      {"conf", text([] { return ConfJson(getConf(), autostartEnabled(), lanIP()); }),
       [] { return *KeptConf(KeptSettings()); }},
  };
}

}  // namespace dmk
