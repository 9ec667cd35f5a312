/*
 * Runs the chat bot. A loop thread waits kTick or until told to stop, then calls botLoopTick,
 * which polls only while the game runs, the bot is active and no pause holds. botPoll reads
 * players, maps and possibly chat in one Remote Admin batch without the bot lock, then updates
 * BotState under that lock: map-change vote resets, per-player counters, streaks and welcomes,
 * departures, chat commands and statistics saving. Lines to say and commands to send collect in an
 * Outgoing and leave afterwards on a detached send thread, counted in Tasks. Clock lets tests fix
 * both bot time sources.
 */
#include "bot/bot.h"

#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "bot/bot_chat.h"
#include "bot/stats.h"
#include "files/admin_cfg.h"
#include "messages/chat_rights.h"
#include "platform_linux/game_process.h"
#include "platform_linux/monotonic_clock.h"
#include "rat/parsers.h"
#include "ratnet/rat_conn.h"
#include "server/activity_log.h"
#include "server/job_queue.h"

namespace dmk {
namespace {

constexpr absl::Duration kTick = absl::Seconds(4);
// The bot's own lines are ignored when they show up in the chat read within this window, so it
// does not answer itself.
constexpr absl::Duration kRecentSaid = absl::Seconds(120);
// A poll saves dirty statistics at most once per this interval.
constexpr absl::Duration kSaveEvery = absl::Seconds(30);
constexpr absl::Duration kPauseRefused = absl::Seconds(60);
constexpr absl::Duration kPauseError = absl::Seconds(10);

// The test clock, when set.
struct Clock {
  absl::Mutex mu;
  // When set, both botNow and botClock return it instead of a real clock.
  std::optional<absl::Time> fixed ABSL_GUARDED_BY(mu);
};

Clock& TheClock() {
  static Clock* c = new Clock;
  return *c;
}

// The loop task and the send tasks in flight.
struct Tasks {
  absl::Mutex mu;
  std::thread loop ABSL_GUARDED_BY(mu);
  bool stop ABSL_GUARDED_BY(mu) = false;
  // Raised before each send thread starts and lowered when it ends; WaitForBotSendsForTesting
  // waits for zero.
  int sending ABSL_GUARDED_BY(mu) = 0;
};

Tasks& T() {
  static Tasks* t = new Tasks;
  return *t;
}

bool AnyFeature(const BotConfig& b) {
  return b.Welcome || b.Commands || b.Voting || b.Filter || b.Streaks || b.Stats;
}

// Sends one poll's commands on a task of its own; the bot lock is not held.
void StartSend(const std::string& pw, std::vector<std::string> cmds) {
  Tasks& t = T();
  {
    absl::MutexLock lock(&t.mu);
    ++t.sending;
  }
  // pw and cmds are moved into the thread because it is detached and outlives the caller. A failed
  // send is only logged; its commands are not retried.
  std::thread([pw, cmds = std::move(cmds)] {
    absl::StatusOr<std::vector<std::string>> sent = sharedRat().doBatch(pw, cmds);
    if (!sent.ok()) {
      logf(LogKind::kErr, "Bot could not send to the server: %s",
           std::string(sent.status().message()));
    }
    Tasks& t = T();
    absl::MutexLock lock(&t.mu);
    --t.sending;
  }).detach();
}

// One poll's list of commands to send and its say operation.
class Outgoing {
 public:
  Outgoing(BotState& s, bool chat_ok, absl::Time now) : s_(s), chat_ok_(chat_ok), now_(now) {}

  // Called inside the poll, with the bot lock held.
  void say(const std::string& text) {
    s_.mu.AssertHeld();
    const std::string clean = cleanChat(text);
    // The cap counts every entry in the list, including commands added by append, so a kick or
    // vote command leaves less room for chat lines. Lines dropped here are not recorded in
    // recentSaid.
    if (!chat_ok_ || clean.empty() || cmds_.size() >= kMaxSaidPerPoll) return;
    cmds_.push_back(absl::StrCat("CHAT SEND ", clean));
    // Stamped with the poll time; botPoll compares chat lines with these entries and drops entries
    // older than kRecentSaid.
    s_.recentSaid[clean] = now_;
  }
  void append(std::vector<std::string> more) {
    for (std::string& c : more) cmds_.push_back(std::move(c));
  }
  std::vector<std::string> take() { return std::move(cmds_); }
  size_t size() const { return cmds_.size(); }

 private:
  BotState& s_;
  const bool chat_ok_;
  const absl::Time now_;
  std::vector<std::string> cmds_;
};

// The lines of `current` that follow the largest overlap of the end of
// `previous` with the start of `current`; all of them without an overlap.
size_t FirstNewLine(const std::vector<std::string>& previous,
                    const std::vector<std::string>& current) {
  // Example: previous [a,b,c] and current [b,c,d]. At k=2 the tail [b,c] equals the head, so 2 is
  // returned and only d is new. With no overlap, or an empty previous window, 0 means every line
  // is new. An empty current gives 0 without looping.
  if (previous.empty()) return 0;
  for (size_t k = std::min(previous.size(), current.size()); k >= 1; --k) {
    if (std::equal(previous.end() - static_cast<ptrdiff_t>(k), previous.end(), current.begin())) {
      return k;
    }
  }
  return 0;
}

void LoopTask() {
  // Statistics are loaded and the state reset once, before the first wait; the first tick runs
  // only after kTick.
  loadStats();
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    s.ResetBotState();
    ++s.changes;
  }
  Tasks& t = T();
  for (;;) {
    {
      absl::MutexLock lock(&t.mu);
      auto stopped = [&t] {
        t.mu.AssertHeld();
        return t.stop;
      };
      // AwaitWithTimeout returns true as soon as stop is set, so a stop request ends the wait
      // early instead of after the full tick.
      if (t.mu.AwaitWithTimeout(absl::Condition(&stopped), kTick)) return;
    }
    botLoopTick();
  }
}

}  // namespace

BotState& Bot() {
  static BotState* s = new BotState;
  return *s;
}

absl::Time botNow() {
  Clock& c = TheClock();
  absl::MutexLock lock(&c.mu);
  // Wall time for dates; botClock below gives monotonic time for intervals and pauses.
  return c.fixed.value_or(absl::Now());
}

absl::Time botClock() {
  Clock& c = TheClock();
  absl::MutexLock lock(&c.mu);
  return c.fixed.value_or(MonotonicNow());
}

void SetBotClockForTesting(std::optional<absl::Time> t) {
  Clock& c = TheClock();
  absl::MutexLock lock(&c.mu);
  c.fixed = t;
}

void AdvanceBotClockForTesting(absl::Duration d) {
  Clock& c = TheClock();
  absl::MutexLock lock(&c.mu);
  // Does nothing while the real clock is in use.
  if (c.fixed.has_value()) *c.fixed += d;
}

void botPoll(const std::string& pw, const Config& conf) {
  const BotConfig& b = conf.Bot;
  // CHAT GET is asked only when the admin's rights allow chat, so r[2] exists only when chat_ok
  // holds.
  const bool chat_ok = rightsAllowChat(adminRights(conf.RATUser));
  std::vector<std::string> ask = {"PLAYER LIST", "MISSION LIST"};
  if (chat_ok) ask.push_back("CHAT GET");
  absl::StatusOr<std::vector<std::string>> replies = sharedRat().doBatch(pw, ask);
  // A wrong reply count becomes an error, which keeps the r[0]..r[2] reads below in range.
  if (replies.ok() && replies->size() != ask.size()) {
    replies = absl::InternalError("Remote Admin returned the wrong number of replies");
  }

  std::vector<std::string> to_send;
  {
    BotState& s = Bot();
    absl::MutexLock lock(&s.mu);
    ++s.changes;
    const absl::Time now = botClock();  // for intervals and pauses
    const absl::Time wall = botNow();   // for dates
    s.lastPoll = wall;
    if (!replies.ok()) {
      s.botError = std::string(replies.status().message());
      // A refused login pauses polling for 60 s. A map change neither pauses nor touches the host
      // state. Any other error sets the host state to -1 and pauses for 10 s.
      if (IsLoginRefused(replies.status())) {
        s.pauseUntil = now + kPauseRefused;
      } else if (!IsMapChanging(replies.status())) {
        setHostState(-1);
        s.pauseUntil = now + kPauseError;
      }
      // Lines spoken while polls fail are not answered later: the next good
      // poll only records the window. A map change is short and the window
      // overlap still holds afterwards, so it does not count.
      if (!IsMapChanging(replies.status())) {
        s.chatStale = true;
        s.lastChat.clear();
      }
      return;
    }
    s.botError.clear();
    const std::vector<std::string>& r = *replies;
    std::vector<Player> players = parsePlayers(r[0]);
    std::vector<Mission> missions = parseMissions(r[1]);
    std::vector<std::string> chat;
    if (chat_ok) chat = parseChat(r[2]);

    storeBotPoll(missions, players, r[0], absl::ToUnixSeconds(wall));
    setHostState(1);
    if (chat_ok) setChatLines(chat);

    Outgoing out(s, chat_ok, now);
    const SayFn say = [&out](const std::string& text) { out.say(text); };

    // Current map.
    int64_t current = -1;
    std::string current_file;
    for (const Mission& m : missions) {
      if (m.Current) {
        current = m.Index;
        current_file = m.File;
      }
    }
    if (current_file != s.currentMap) {
      // Votes reset only when a known map gives way to another; the first map seen after an empty
      // value keeps them.
      if (!s.currentMap.empty()) {
        s.rtvVotes.clear();
        s.mapVotes.clear();
        s.votedNext = -1;
      }
      s.currentMap = current_file;
    }

    const std::vector<int64_t> steps = parseSteps(b.StreakSteps);

    // Players. Rows whose names differ only in letter case share one record;
    // the first such row counts and later ones are only marked as seen, so a
    // poll never compares a row with numbers another row just wrote.
    std::set<std::string> seen;
    for (const Player& p : players) {
      const std::string key = statKey(p.Name);
      if (!seen.insert(key).second) continue;
      auto it = s.botPlayers.find(key);
      if (it != s.botPlayers.end()) {
        botPlayer& rec = it->second;
        // A counter that went down, such as kills dropping from 12 to 3 (dk = -9), resets the
        // streak and skips stats and announcements, while the stored counters still take the new
        // values.
        const int64_t dk = p.Kills - rec.kills;
        const int64_t dd = p.Deaths - rec.deaths;
        rec.kills = p.Kills;
        rec.deaths = p.Deaths;
        if (dk < 0 || dd < 0) {
          rec.streak = 0;
          continue;
        }
        if (b.Stats && (dk > 0 || dd > 0)) {
          PlayerStat& row = stat(s, p.Name);
          row.Kills += dk;
          row.Deaths += dd;
          if (dk > 0) statRaised(s, key);
          s.statsDirty = true;
        }
        // A death zeroes the streak before this poll's kills are added: streak 4 with dk=2 and
        // dd=1 becomes 2.
        if (dd > 0) rec.streak = 0;
        const int64_t old_streak = rec.streak;
        rec.streak += dk;
        if (b.Streaks && chat_ok) {
          for (int64_t step : steps) {
            // Every step crossed in this poll is announced: old 3, new 11 and steps [5,10]
            // announce 5 and then 10.
            if (step > old_streak && step <= rec.streak) {
              say(absl::StrFormat("%s is on a %d kill streak!", p.Name, step));
            }
          }
        }
        continue;
      }
      botPlayer rec;
      rec.kills = p.Kills;
      rec.deaths = p.Deaths;
      s.botPlayers.emplace(key, rec);
      // The first poll after a reset only records who is present, so players already in the game
      // are neither greeted nor counted as visits.
      if (!s.primed) continue;
      if (b.Stats) {
        ++stat(s, p.Name).Visits;
        s.statsDirty = true;
      }
      if (b.Welcome && !b.WelcomeText.empty()) {
        // One pass: a name that itself holds "{name}" is not expanded again.
        say(absl::StrReplaceAll(b.WelcomeText, {{"{name}", p.Name}}));
      }
    }

    // Departures.
    for (auto it = s.botPlayers.begin(); it != s.botPlayers.end();) {
      // Players missing from this poll lose their record and their votes; their statistics rows
      // are untouched.
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      s.rtvVotes.erase(it->first);
      s.mapVotes.erase(it->first);
      s.botPlayers.erase(it++);
    }

    // Chat.
    if (chat_ok) {
      // Until primed, and after a stale window, lines are only recorded, so chat said during a gap
      // or before the first poll is never answered.
      if (s.primed && !s.chatStale) {
        for (size_t i = FirstNewLine(s.lastChat, chat); i < chat.size(); ++i) {
          const std::string& line = chat[i];
          auto said = s.recentSaid.find(line);
          if (said != s.recentSaid.end() && now - said->second < kRecentSaid) continue;
          Spoken who = speaker(line, players);
          if (who.name.empty()) continue;
          // Lines said inside botChat are already in the list, so a vote's announcement goes ahead
          // of its MISSION CYCLE or SETNEXT command.
          out.append(botChat(s, who.name, who.text, players, current, say, b, missions));
        }
      }
      s.lastChat = std::move(chat);
      s.chatStale = false;
    }

    for (auto it = s.recentSaid.begin(); it != s.recentSaid.end();) {
      if (now - it->second >= kRecentSaid) {
        s.recentSaid.erase(it++);
      } else {
        ++it;
      }
    }
    s.primed = true;
    // A failed save is ignored here.
    if (s.statsDirty && (!s.lastStatsSave.has_value() || now - *s.lastStatsSave > kSaveEvery)) {
      saveStats(s).IgnoreError();
    }
    to_send = out.take();
  }
  // Sent after the bot lock is released, so a slow server does not hold up readers of the bot
  // state.
  if (!to_send.empty()) StartSend(pw, std::move(to_send));
}

void botLoopTick() {
  const Config conf = getConf();
  const bool running = !joPIDs().empty();
  BotState& s = Bot();
  if (!running) {
    absl::MutexLock lock(&s.mu);
    ++s.changes;
    // Clearing primed means the first poll after a restart only records the players already there.
    s.primed = false;
    s.lastChat.clear();
    s.chatStale = false;
    s.botPlayers.clear();
    return;
  }
  const bool active = conf.SetupDone && AnyFeature(conf.Bot);
  bool paused = false;
  {
    absl::MutexLock lock(&s.mu);
    paused = s.pauseUntil.has_value() && botClock() < *s.pauseUntil;
  }
  if (active && !paused) {
    const std::string pw = adminPassword();
    // An empty password skips the poll and falls through to marking the chat window stale.
    if (!pw.empty()) {
      botPoll(pw, conf);
      return;
    }
  }
  // No poll while the game runs: chat said meanwhile is not replayed later.
  absl::MutexLock lock(&s.mu);
  s.chatStale = true;
  s.lastChat.clear();
}

void StartBotLoop() {
  Tasks& t = T();
  absl::MutexLock lock(&t.mu);
  // Starts the loop only when none is held; after ResetBotForTesting moves the thread out, a new
  // call starts it again.
  if (!t.loop.joinable()) t.loop = std::thread(LoopTask);
}

absl::Status saveStatsIfChanged() {
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  if (!s.statsDirty) return absl::OkStatus();
  return saveStats(s);
}

Json botInfo() {
  const Config conf = getConf();
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  Json j = Json::object();
  j["config"] = BotConfigJson(conf.Bot);
  j["active"] = AnyFeature(conf.Bot);
  Json top = Json::array();
  // The state document carries the top 25 statistics rows.
  for (const PlayerStat& row : topStats(s, 25)) top.push_back(PlayerStatJson(row));
  j["top"] = std::move(top);
  Json st = Json::object();  // keys in ascending order
  for (const auto& [key, rec] : s.botPlayers) st[key] = rec.streak;
  j["streaks"] = std::move(st);
  j["error"] = s.botError;
  // 0 stands for no poll yet.
  j["last_poll"] = s.lastPoll.has_value() ? absl::ToUnixSeconds(*s.lastPoll) : int64_t{0};
  j["players_tracked"] = static_cast<int64_t>(s.stats.size());
  return j;
}

// Read without the bot lock.
uint64_t botChanges() { return Bot().changes.load(); }

void ResetBotForTesting() {
  Tasks& t = T();
  std::thread loop;
  {
    absl::MutexLock lock(&t.mu);
    t.stop = true;
    // The thread is taken out under the lock but joined outside it, because the loop needs the
    // same lock to see stop; joining while holding it would deadlock.
    loop = std::move(t.loop);
  }
  if (loop.joinable()) loop.join();
  WaitForBotSendsForTesting(absl::Seconds(60));
  {
    absl::MutexLock lock(&t.mu);
    // Cleared after the join so a later StartBotLoop runs normally.
    t.stop = false;
  }
  BotState& s = Bot();
  absl::MutexLock lock(&s.mu);
  s.ResetBotState();
  clearStats(s);
  ++s.changes;
  s.statsDirty = false;
  s.lastStatsSave.reset();
}

bool WaitForBotSendsForTesting(absl::Duration timeout) {
  Tasks& t = T();
  absl::MutexLock lock(&t.mu);
  auto idle = [&t] {
    t.mu.AssertHeld();
    return t.sending == 0;
  };
  return t.mu.AwaitWithTimeout(absl::Condition(&idle), timeout);
}

}  // namespace dmk
