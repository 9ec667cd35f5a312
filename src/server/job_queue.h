// The job queue and the live state: admin actions and status refreshes run
// one at a time, in order, on a single worker; the live state of the game
// server (GameState), the hosted value and the recent chat lines are kept here.
#ifndef DMK_SERVER_JOB_QUEUE_H_
#define DMK_SERVER_JOB_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "config/json_util.h"
#include "rat/parsers.h"

namespace dmk {

inline constexpr size_t kQueueCapacity = 50;

struct job {
  std::string name;
  std::string pw;
  Json args = Json::object();  // cleaned arguments, or {"auto": true}
};

struct JobInfo {
  std::string Current;                                     // label of the running job
  std::optional<std::map<std::string, int64_t>> Progress;  // {"done", "total"} during a fill
  std::vector<std::string> Queued;                         // labels of waiting jobs, in order
};

struct GameState {
  std::vector<Mission> Missions;
  std::vector<Player> Players;
  std::string PlayersRaw;
  std::map<std::string, std::string> Settings;
  std::string GameStateWord;  // JSON key "gamestate"
  int64_t Updated = 0;
};

// Adds a job. A refresh is dropped while another refresh waits or runs. When
// the queue is full this waits for room without blocking the worker or readers.
void enqueue(const std::string& name, const std::string& password, const Json& args);

// The worker and the auto-refresher; each started once at program start.
void StartJobWorkers();

// One poll of the game server into the live state.
absl::Status doRefresh(const std::string& password);

void setHostState(int value);

// Copies for the state document and other readers.
JobInfo jobInfo();
GameState gameState();
int hostedValue();
std::vector<std::string> chatLines();

// Change counters, each bumped under its lock when what it counts changed, for
// readers that keep something built from it: the running job, its progress
// and the queued jobs (jobInfo); the live state and the hosted value; the
// chat lines; the time of the last repeated-message round.
uint64_t jobInfoChanges();
uint64_t liveStateChanges();
uint64_t chatChanges();
uint64_t lastRoundChanges();

// The password of the last successful page login (queue lock).
void setLastLoginPassword(const std::string& pw);

// The progress callback of the fill action: stores {"done", "total"} as the
// running job's progress. Called by the fill's batch under the connection
// lock; takes the queue lock (the one allowed nesting).
void setFillProgress(int done, int total);

// Empties the live state and sets the hosted value, in one step under the
// state lock (the start and stop actions).
void resetLiveState(int hosted);

// A successful bot poll: replaces the missions, players, the raw player list
// and the poll time; the settings and the game state word stay.
void storeBotPoll(std::vector<Mission> missions, std::vector<Player> players,
                  std::string players_raw, int64_t updated);

// The cached chat lines (chat lock).
void setChatLines(std::vector<std::string> lines);
void appendChatLine(const std::string& line);
// Empties the chat lines and forgets the last repeated-message round.
void clearChat();

// The time of the last repeated-message round on the monotonic clock (chat
// lock); none before the first round and after the server was stopped.
std::optional<absl::Time> lastRound();
void setLastRound(std::optional<absl::Time> when);
// The repeated-message clock in one step under the chat lock: starts the
// clock at `now` when it is unset, and when at least `interval` has passed
// since the last round, moves it to `now` and returns true (a round is due).
bool advanceRoundClock(absl::Time now, absl::Duration interval);

// One pass of the auto-refresher at time `now` (everything after its 5-second
// pause). The auto-refresher task calls it every 5 seconds; tests call it
// directly with a chosen time. Intervals run on the monotonic clock, so a
// wall clock set back does not hold the refreshes up.
void autoRefreshTick(std::chrono::steady_clock::time_point now);

// Test hooks. The program never calls these.
//
// Stops the worker and auto-refresher threads (after the running job ends)
// and empties the queue, the live state, the chat lines and the passwords.
void ResetJobQueueForTesting();
// Starts only the worker thread (tests drive autoRefreshTick themselves).
void StartWorkerForTesting();
// While held, the worker takes the next job and shows it as current but does
// not run it until released.
void HoldWorkerForTesting(bool hold);
// Waits until no job waits or runs and no enqueue waits for room; false when
// `timeout` passed first.
bool WaitForIdleForTesting(absl::Duration timeout);
// The number of enqueue calls that wait for room or for their turn.
int EnqueuersWaitingForTesting();

}  // namespace dmk

#endif  // DMK_SERVER_JOB_QUEUE_H_
