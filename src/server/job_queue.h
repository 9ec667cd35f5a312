// The job queue and the live state: admin actions and status refreshes run
// one at a time, in order, on a single worker; the live state of the game
// server (GameState), the hosted value and the recent chat lines are kept here.
#ifndef DMK_SERVER_JOB_QUEUE_H_
#define DMK_SERVER_JOB_QUEUE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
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
  std::string Current;                               // label of the running job
  std::optional<std::map<std::string, int64_t>> Progress;  // {"done", "total"} during a fill
  std::vector<std::string> Queued;                   // labels of waiting jobs, in order
};

struct GameState {
  std::vector<Mission> Missions;
  std::vector<Player> Players;
  std::string PlayersRaw;
  std::map<std::string, std::string> Settings;
  std::string GameStateWord;  // JSON key "gamestate"
  int64_t Updated = 0;
};

// The label shown for an action ("Refreshing status" for "refresh"); empty
// for unknown names.
std::string actionLabel(const std::string& name);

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

// The password of the last successful page login (queue lock).
void setLastLoginPassword(const std::string& pw);

}  // namespace dmk

#endif  // DMK_SERVER_JOB_QUEUE_H_
