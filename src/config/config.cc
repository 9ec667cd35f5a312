/*
 * Holds the one settings record behind the settings lock and moves it to and from config.json.
 * updateConf applies a change under that lock, then saveConfig turns the record into text and
 * writes it atomically, with a separate file lock putting saves in order; getConf hands out
 * copies. loadConfig reads the file at start, keeping a dated copy of an unreadable file before
 * decoding what it can onto the defaults. BotConfigFields is shared by this decoder and by the bot
 * settings request, so both read the same member names.
 */
#include "config/config.h"

#include <atomic>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"
#include "server/activity_log.h"

namespace dmk {
namespace {

// The settings lock and the one shared record it guards.
struct SettingsStore {
  absl::Mutex mu;
  Config conf ABSL_GUARDED_BY(mu);
  // Atomic so that confChanges can read it without taking the settings lock.
  std::atomic<uint64_t> changes{0};
};

SettingsStore& Store() {
  // Allocated once and never deleted, so the store stays usable for the whole life of the program,
  // including its exit.
  static SettingsStore* store = new SettingsStore();
  return *store;
}

// Serialises the writing of config.json: the record is turned into text while
// this lock is held, so a later save always writes a state at least as new as
// an earlier one, and the last save to finish holds the last change.
absl::Mutex& FileLock() {
  static absl::Mutex* mu = new absl::Mutex();
  return *mu;
}

Json BotJson(const BotConfig& b) {
  Json j = Json::object();
  j["welcome"] = b.Welcome;
  j["welcome_text"] = b.WelcomeText;
  j["commands"] = b.Commands;
  j["rules"] = TextListOrNull(b.Rules);
  j["voting"] = b.Voting;
  j["vote_percent"] = b.VotePercent;
  j["filter"] = b.Filter;
  j["words"] = TextListOrNull(b.Words);
  j["filter_kick"] = b.FilterKick;
  j["streaks"] = b.Streaks;
  j["streak_steps"] = b.StreakSteps;
  j["stats"] = b.Stats;
  return j;
}

absl::Status DecodeBot(const Json& v, JsonFields::Mode mode, BotConfig* b) {
  return BotConfigFields(b).Decode(v, mode);
}

}  // namespace

Json BotConfigJson(const BotConfig& b) { return BotJson(b); }

JsonFields BotConfigFields(BotConfig* b) {
  return JsonFields()
      .Bool("welcome", &b->Welcome)
      .Text("welcome_text", &b->WelcomeText)
      .Bool("commands", &b->Commands)
      .TextList("rules", &b->Rules)
      .Bool("voting", &b->Voting)
      .Int("vote_percent", &b->VotePercent)
      .Bool("filter", &b->Filter)
      .TextList("words", &b->Words)
      .Int("filter_kick", &b->FilterKick)
      .Bool("streaks", &b->Streaks)
      .Text("streak_steps", &b->StreakSteps)
      .Bool("stats", &b->Stats);
}

std::string ConfigFileText(const Config& c) {
  Json j = Json::object();
  j["jo_dir"] = c.JODir;
  j["rat_host"] = c.RATHost;
  j["rat_port"] = c.RATPort;
  j["rat_user"] = c.RATUser;
  j["lan_access"] = c.LANAccess;
  j["web_port"] = c.WebPort;
  j["rotation"] = TextListOrNull(c.Rotation);
  j["shuffle_fill"] = c.ShuffleFill;
  j["setup_done"] = c.SetupDone;
  j["msg_enabled"] = c.MsgEnabled;
  j["msg_interval"] = c.MsgInterval;
  j["messages"] = TextListOrNull(c.Messages);
  // An empty map leaves the member out entirely rather than writing an empty object.
  if (!c.Presets.empty()) {
    Json presets = Json::object();  // std::map iterates in byte order
    for (const auto& [name, maps] : c.Presets) presets[name] = TextListOrNull(maps);
    j["presets"] = std::move(presets);
  }
  j["bot"] = BotJson(c.Bot);
  return EncodeJson(j, 2);
}

bool DecodeConfigText(std::string_view text, Config* c) {
  absl::StatusOr<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return false;
  BotConfig* bot = &c->Bot;
  // Lenient mode with the error ignored: a member that fails to decode keeps its current value and
  // the rest still load, so any text that parses returns true.
  JsonFields()
      .Text("jo_dir", &c->JODir)
      .Text("rat_host", &c->RATHost)
      .Int("rat_port", &c->RATPort)
      .Text("rat_user", &c->RATUser)
      .Bool("lan_access", &c->LANAccess)
      .Int("web_port", &c->WebPort)
      .TextList("rotation", &c->Rotation)
      .Bool("shuffle_fill", &c->ShuffleFill)
      .Bool("setup_done", &c->SetupDone)
      .Bool("msg_enabled", &c->MsgEnabled)
      .Int("msg_interval", &c->MsgInterval)
      .TextList("messages", &c->Messages)
      .TextListMap("presets", &c->Presets)
      .Object("bot",
              [bot](const Json& v, JsonFields::Mode mode) { return DecodeBot(v, mode, bot); })
      .Decode(*parsed, JsonFields::Mode::kLenient)
      .IgnoreError();
  return true;
}

Config getConf() {
  SettingsStore& s = Store();
  absl::MutexLock lock(&s.mu);
  return s.conf;  // std containers copy deeply
}

absl::Status updateConf(const std::function<void(Config&)>& change) {
  SettingsStore& s = Store();
  {
    absl::MutexLock lock(&s.mu);
    // Runs under the settings lock; the save below happens after the lock is released, so readers
    // are not held up by the file write.
    change(s.conf);
    ++s.changes;
  }
  return saveConfig();
}

absl::Status saveConfig() {
  // The file lock is always taken before the settings lock, and updateConf releases the settings
  // lock before calling here, so the two are never taken in the opposite order.
  absl::MutexLock file_lock(&FileLock());
  std::string text;
  {
    SettingsStore& s = Store();
    absl::MutexLock lock(&s.mu);
    text = ConfigFileText(s.conf);
  }
  // When the folder cannot be made the write is not attempted and that error is returned.
  if (absl::Status st = MakeDirs(appDataDir(), 0755); !st.ok()) return st;
  return WriteFileAtomic(configPath(), text, 0600);
}

void loadConfig() {
  const std::string path = configPath();
  absl::StatusOr<std::string> text = ReadFile(path);
  // A missing or unreadable file leaves the defaults in place without a log line.
  if (!text.ok()) return;
  // One stray byte of another encoding must not cost every other setting.
  const std::string readable = ReplaceInvalidUtf8(*text);
  absl::StatusOr<Json> parsed = ParseJson(readable);
  if (!parsed.ok() || !parsed->is_object()) {
    // The next save would replace the user's file with the defaults: keep a
    // copy of it first, before anything can write config.json.
    const std::string kept =
        absl::StrCat("config.json.broken-",
                     absl::FormatTime("%Y%m%d-%H%M%S", absl::Now(), absl::LocalTimeZone()));
    // The copy is written under a new name, so config.json is untouched; if the copy fails,
    // loading still goes on with the defaults.
    if (WriteFileAtomic(JoinPath(appDataDir(), kept), *text, 0600).ok()) {
      logf(LogKind::kErr, "config.json could not be read; it was kept as %s and defaults are used",
           kept);
    } else {
      logf(LogKind::kErr, "config.json could not be read; defaults are used");
    }
  }
  SettingsStore& s = Store();
  absl::MutexLock lock(&s.mu);
  DecodeConfigText(readable, &s.conf);
  ++s.changes;
  // A port no listener can take counts as unset.
  if (s.conf.WebPort <= 0 || s.conf.WebPort > 65535) s.conf.WebPort = 8787;
  BotConfig& b = s.conf.Bot;
  // A bot record with vote percent 0, no welcome text and no steps is replaced whole by the
  // defaults. The settings request clamps vote percent to at least 10, so a record saved through
  // it never matches this test.
  if (b.VotePercent == 0 && b.WelcomeText.empty() && b.StreakSteps.empty()) b = BotConfig();
}

std::string configPath() { return JoinPath(appDataDir(), "config.json"); }

void ResetConfigForTesting() {
  SettingsStore& s = Store();
  absl::MutexLock lock(&s.mu);
  s.conf = Config();
  ++s.changes;
}

// Read without the settings lock; the value may already be behind a change in progress.
uint64_t confChanges() { return Store().changes.load(); }

}  // namespace dmk
