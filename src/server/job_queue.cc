#include "server/job_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "config/config.h"
#include "files/admin_cfg.h"
#include "messages/chat_rights.h"
#include "platform_linux/game_process.h"
#include "rat/rat.h"
#include "ratnet/rat_conn.h"
#include "server/actions.h"
#include "server/activity_log.h"
#include "server/session.h"

namespace dmk {
namespace {

constexpr char kRefresh[] = "refresh";

// The queue, the running job and the last login password, under the queue
// lock. Jobs enter `jobs` in the order of the tickets that enqueue hands out,
// so the labels read from `jobs` are always in queue order, also while
// callers wait for room.
struct Queue {
  absl::Mutex mu;
  std::deque<job> jobs ABSL_GUARDED_BY(mu);
  std::string current ABSL_GUARDED_BY(mu);  // label of the running job
  std::optional<std::map<std::string, int64_t>> progress ABSL_GUARDED_BY(mu);
  std::string last_login_pw ABSL_GUARDED_BY(mu);
  uint64_t next_ticket ABSL_GUARDED_BY(mu) = 0;     // handed to the next enqueue
  uint64_t serving_ticket ABSL_GUARDED_BY(mu) = 0;  // the enqueue whose turn it is
  int refreshes_waiting ABSL_GUARDED_BY(mu) = 0;    // refresh enqueues waiting for room
  std::optional<std::chrono::steady_clock::time_point> last_auto_refresh ABSL_GUARDED_BY(mu);
  std::atomic<uint64_t> info_changes{0};  // jobs, current, progress (bumped under mu)

  // Thread control (the program starts the threads once; tests stop them).
  bool stop ABSL_GUARDED_BY(mu) = false;
  bool hold ABSL_GUARDED_BY(mu) = false;
  std::thread worker_thread ABSL_GUARDED_BY(mu);
  std::thread refresher_thread ABSL_GUARDED_BY(mu);

  bool RefreshPresent() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (current == actionLabel(kRefresh) || refreshes_waiting > 0) return true;
    for (const job& j : jobs) {
      if (j.name == kRefresh) return true;
    }
    return false;
  }
  bool Busy() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !current.empty() || !jobs.empty() || next_ticket != serving_ticket;
  }
};

Queue& Q() {
  static Queue* q = new Queue;
  return *q;
}

// The live state and the hosted value, under the state lock.
struct Live {
  absl::Mutex mu;
  GameState state ABSL_GUARDED_BY(mu);
  int hosted ABSL_GUARDED_BY(mu) = 0;
  std::atomic<uint64_t> changes{0};  // bumped under mu
};

Live& L() {
  static Live* l = new Live;
  return *l;
}

// The recent chat lines and the time of the last repeated-message round,
// under the chat lock.
struct Chat {
  absl::Mutex mu;
  std::vector<std::string> lines ABSL_GUARDED_BY(mu);
  std::optional<absl::Time> last_round ABSL_GUARDED_BY(mu);
  std::atomic<uint64_t> line_changes{0};   // bumped under mu
  std::atomic<uint64_t> round_changes{0};  // bumped under mu
};

Chat& C() {
  static Chat* c = new Chat;
  return *c;
}

bool gameRunning() { return !joPIDs().empty(); }

bool isAutomatic(const Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("auto");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Runs one job and writes its outcome to the activity log.
void runAndLog(const job& j) {
  const std::string label = actionLabel(j.name);
  absl::StatusOr<std::string> result = runJob(j.name, j.pw, j.args);
  const bool automatic = isAutomatic(j.args);
  if (!result.ok()) {
    if (automatic) return;  // automatic jobs fail silently; the hosted value tells
    // A map change or a refused login has its own text, which says more than
    // "does not answer".
    if (j.name == kRefresh && gameRunning() && !IsMapChanging(result.status()) &&
        !IsLoginRefused(result.status())) {
      logf(LogKind::kInfo,
           "Not hosted yet: Remote Admin does not answer. Host the server in the game window "
           "first");
      return;
    }
    logf(LogKind::kErr, "%s failed: %s", label, std::string(result.status().message()));
    return;
  }
  if (!result->empty()) logf(LogKind::kOk, "%s", *result);
}

void workerLoop() {
  Queue& q = Q();
  for (;;) {
    job next;
    {
      absl::MutexLock lock(&q.mu);
      auto wake = [&q] {
        q.mu.AssertHeld();
        return q.stop || !q.jobs.empty();
      };
      q.mu.Await(absl::Condition(&wake));
      if (q.stop) return;
      next = std::move(q.jobs.front());
      q.jobs.pop_front();
      q.current = actionLabel(next.name);
      q.progress.reset();
      ++q.info_changes;
      auto released = [&q] {
        q.mu.AssertHeld();
        return !q.hold || q.stop;
      };
      q.mu.Await(absl::Condition(&released));
      if (q.stop) {  // a held job is dropped when the test ends
        q.current.clear();
        ++q.info_changes;
        return;
      }
    }
    runAndLog(next);
    absl::MutexLock lock(&q.mu);
    q.current.clear();
    q.progress.reset();
    ++q.info_changes;
  }
}

// Waits `pause` on the monotonic clock, or until the threads are stopped
// (then false). Timed waits of the mutex end at a wall-clock deadline, which
// a clock stepped back would push away, so the pause is slept in short
// monotonic slices instead.
bool pauseUnlessStopped(std::chrono::steady_clock::duration pause) {
  Queue& q = Q();
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    {
      absl::MutexLock lock(&q.mu);
      if (q.stop) return false;
    }
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

void refresherLoop() {
  while (pauseUnlessStopped(std::chrono::seconds(5))) {
    autoRefreshTick(std::chrono::steady_clock::now());
  }
}

}  // namespace

void enqueue(const std::string& name, const std::string& password, const Json& args) {
  Queue& q = Q();
  const bool refresh = name == kRefresh;
  absl::MutexLock lock(&q.mu);
  if (refresh && q.RefreshPresent()) return;
  // Take a ticket and wait for this caller's turn and for room. Await lets go
  // of the queue lock while it waits, so the worker, the fill progress and
  // the state readers carry on; the tickets keep the jobs in call order.
  const uint64_t ticket = q.next_ticket++;
  if (refresh) ++q.refreshes_waiting;
  auto turn = [&q, ticket] {
    q.mu.AssertHeld();
    return q.serving_ticket == ticket && q.jobs.size() < kQueueCapacity;
  };
  q.mu.Await(absl::Condition(&turn));
  if (refresh) --q.refreshes_waiting;
  q.jobs.push_back(job{name, password, args});
  ++q.serving_ticket;
  ++q.info_changes;
}

void StartJobWorkers() {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  if (!q.worker_thread.joinable()) q.worker_thread = std::thread(workerLoop);
  if (!q.refresher_thread.joinable()) q.refresher_thread = std::thread(refresherLoop);
}

void autoRefreshTick(std::chrono::steady_clock::time_point now) {
  const std::chrono::seconds interval =
      hostedValue() == 1 ? std::chrono::seconds(60) : std::chrono::seconds(15);
  Queue& q = Q();
  bool busy = false;
  std::string password;
  {
    absl::MutexLock lock(&q.mu);
    if (q.last_auto_refresh.has_value() && now - *q.last_auto_refresh < interval) return;
    busy = q.Busy();
    password = q.last_login_pw;
  }
  const bool seen = anySessionSeenWithin(absl::Seconds(120));
  const bool running = gameRunning();
  if (!password.empty() && !busy && seen && running) {
    enqueue(kRefresh, password, Json{{"auto", true}});
    absl::MutexLock lock(&q.mu);
    q.last_auto_refresh = now;
  } else if (!running) {
    setHostState(0);
  }
}

absl::Status doRefresh(const std::string& password) {
  const Config conf = getConf();
  const bool with_chat = rightsAllowChat(adminRights(conf.RATUser));
  std::vector<std::string> batch = {"GET GAMESTATE", "MISSION LIST", "PLAYER LIST",
                                    "GET GAMESETTINGS"};
  if (with_chat) batch.push_back("CHAT GET");
  absl::StatusOr<std::vector<std::string>> replies = rat(password, batch);
  if (!replies.ok()) {
    // A map change says nothing about whether the server is hosted: the
    // dashboard keeps what it showed.
    if (!IsMapChanging(replies.status()) && gameRunning()) setHostState(-1);
    return replies.status();
  }
  if (replies->size() != batch.size()) {
    return absl::InternalError("Remote Admin returned the wrong number of replies");
  }
  const std::vector<std::string>& r = *replies;
  if (with_chat) setChatLines(parseChat(r[4]));
  GameState fresh;
  fresh.Missions = parseMissions(r[1]);
  fresh.Players = parsePlayers(r[2]);
  fresh.PlayersRaw = r[2];
  fresh.Settings = parseSettings(r[3]);
  fresh.GameStateWord = gameStateWord(r[0]);
  fresh.Updated = absl::ToUnixSeconds(absl::Now());
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  l.hosted = 1;
  l.state = std::move(fresh);
  ++l.changes;
  return absl::OkStatus();
}

void setHostState(int value) {
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  l.hosted = value;
  ++l.changes;
}

JobInfo jobInfo() {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  JobInfo info;
  info.Current = q.current;
  info.Progress = q.progress;
  info.Queued.reserve(q.jobs.size());
  for (const job& j : q.jobs) info.Queued.push_back(actionLabel(j.name));
  return info;
}

GameState gameState() {
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  return l.state;
}

int hostedValue() {
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  return l.hosted;
}

std::vector<std::string> chatLines() {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  return c.lines;
}

void setLastLoginPassword(const std::string& pw) {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  q.last_login_pw = pw;
}

void setFillProgress(int done, int total) {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  q.progress = std::map<std::string, int64_t>{{"done", done}, {"total", total}};
  ++q.info_changes;
}

void resetLiveState(int hosted) {
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  l.state = GameState();
  l.hosted = hosted;
  ++l.changes;
}

void storeBotPoll(std::vector<Mission> missions, std::vector<Player> players,
                  std::string players_raw, int64_t updated) {
  Live& l = L();
  absl::MutexLock lock(&l.mu);
  l.state.Missions = std::move(missions);
  l.state.Players = std::move(players);
  l.state.PlayersRaw = std::move(players_raw);
  l.state.Updated = updated;
  ++l.changes;
}

void setChatLines(std::vector<std::string> lines) {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  c.lines = std::move(lines);
  ++c.line_changes;
}

void appendChatLine(const std::string& line) {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  c.lines.push_back(line);
  ++c.line_changes;
}

void clearChat() {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  c.lines.clear();
  c.last_round.reset();
  ++c.line_changes;
  ++c.round_changes;
}

std::optional<absl::Time> lastRound() {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  return c.last_round;
}

void setLastRound(std::optional<absl::Time> when) {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  c.last_round = when;
  ++c.round_changes;
}

bool advanceRoundClock(absl::Time now, absl::Duration interval) {
  Chat& c = C();
  absl::MutexLock lock(&c.mu);
  if (!c.last_round.has_value()) {
    c.last_round = now;
    ++c.round_changes;
  }
  if (now - *c.last_round < interval) return false;
  c.last_round = now;
  ++c.round_changes;
  return true;
}

uint64_t jobInfoChanges() { return Q().info_changes.load(); }
uint64_t liveStateChanges() { return L().changes.load(); }
uint64_t chatChanges() { return C().line_changes.load(); }
uint64_t lastRoundChanges() { return C().round_changes.load(); }

void ResetJobQueueForTesting() {
  Queue& q = Q();
  std::thread worker;
  std::thread refresher;
  {
    absl::MutexLock lock(&q.mu);
    q.stop = true;
    worker = std::move(q.worker_thread);
    refresher = std::move(q.refresher_thread);
  }
  if (worker.joinable()) worker.join();
  if (refresher.joinable()) refresher.join();
  {
    absl::MutexLock lock(&q.mu);
    q.jobs.clear();
    q.current.clear();
    q.progress.reset();
    q.last_login_pw.clear();
    q.next_ticket = q.serving_ticket = 0;
    q.refreshes_waiting = 0;
    q.last_auto_refresh.reset();
    q.stop = false;
    q.hold = false;
    ++q.info_changes;
  }
  resetLiveState(0);
  clearChat();
}

void StartWorkerForTesting() {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  if (!q.worker_thread.joinable()) q.worker_thread = std::thread(workerLoop);
}

void HoldWorkerForTesting(bool hold) {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  q.hold = hold;
}

bool WaitForIdleForTesting(absl::Duration timeout) {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  auto idle = [&q] {
    q.mu.AssertHeld();
    return !q.Busy();
  };
  return q.mu.AwaitWithTimeout(absl::Condition(&idle), timeout);
}

int EnqueuersWaitingForTesting() {
  Queue& q = Q();
  absl::MutexLock lock(&q.mu);
  return static_cast<int>(q.next_ticket - q.serving_ticket);
}

}  // namespace dmk
