// A stand-in for the game server's Remote Admin port: it listens on loopback,
// sends a fresh random challenge per connection, checks the login block
// against admin.cfg accounts, and answers commands from a simulated World.
// Tests control it in-process (thread-safe methods) or, for a separate
// process, through Control() lines (see ratsim_main.cc).
#ifndef RATSIM_SIMULATOR_H_
#define RATSIM_SIMULATOR_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "ratsim/login_check.h"
#include "ratsim/world.h"

namespace ratsim {

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 0;                // 0 picks a free port
  std::string admin_cfg_path;  // read at Start(); its accounts are added to `accounts`
  std::vector<Account> accounts;
  WorldOptions world;
  // When > 0 a clock thread calls Tick() this often; otherwise tests call Tick().
  absl::Duration tick = absl::ZeroDuration();
  // Replies leave with CR LF line ends and a trailing 00 byte, as the game's do.
  bool crlf_replies = true;
  // Logins are refused while the server is between maps.
  bool refuse_login_in_menu = true;

  // A crowded server: 64 players, 40 maps, a full chat window, chat-capable
  // account admin / `password`.
  static SimulatorOptions Large(const std::string& password);
};

// One command as it arrived.
struct ReceivedCommand {
  int connection = 0;  // 1 for the first connection, and so on
  std::string text;
};

// A frame with the given length field and payload, for scripted replies.
std::string RawFrame(uint32_t length_field, const std::string& payload);
// A well-formed frame around `payload`.
std::string Frame(const std::string& payload);

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Reads admin.cfg, binds and starts serving. Returns the bound port.
  absl::StatusOr<int> Start();
  // Closes the listener and every connection and waits for their threads.
  void Stop();
  int port() const { return port_; }

  // Adds an account, or replaces the one of the same name (any letter case).
  void AddAccount(const std::string& user, const std::string& password, const std::string& rights);

  // The living server.
  void Tick(int n = 1);
  int AddPlayer(const std::string& name, int team = 0);
  bool RemovePlayer(const std::string& name);
  bool AddKill(const std::string& killer, const std::string& victim);
  bool SetScore(const std::string& name, int kills, int deaths);
  void AddChatLine(const std::string& line);
  void Say(const std::string& player, const std::string& text);
  void InstallMap(const std::string& file);
  // Runs a command on the world directly, as an account with chat rights would.
  std::string Execute(const std::string& command);
  std::vector<SimPlayer> Players();
  std::vector<std::string> Rotation();
  std::string CurrentMission();
  std::vector<std::string> ChatLines();

  // Scripted faults.
  // Closes every open connection now (as a server does that drops idle clients).
  void DropConnections();
  // The next `n` commands get no reply at all.
  void StallReplies(int n);
  // The next command's reply is these bytes, sent as they are.
  void ScriptRawReply(std::string bytes);
  void SetRefuseLogins(bool on);
  // The server reports the menu (a map change) until switched off.
  void SetMapChanging(bool on);
  void SetReplyDelay(absl::Duration delay);
  // Size of the challenge payload (32 normally).
  void SetChallengeSize(int bytes);

  // What arrived.
  std::vector<ReceivedCommand> Received();
  std::vector<std::string> ReceivedTexts();
  void ClearReceived();
  int Connections();
  int Logins();  // successful ones
  int LoginFailures();

  // One control line, as the separate process reads them; returns the answer
  // ("ok", "ok <data>" or "error <reason>"; multi-line data ends with "."):
  //   port | stats | tick [N] | join NAME[|TEAM] | leave NAME
  //   kill KILLER|VICTIM | score NAME|KILLS|DEATHS | say NAME|TEXT | chat LINE | install FILE.bms
  //   exec COMMAND | received | clear
  //   drop | stall N | badlen N | refuse on|off | menu on|off | delay MS
  std::string Control(const std::string& line);

 private:
  void AcceptLoop();
  void Session(int fd, int id, std::string peer);
  bool Login(int fd, int id, const std::string& peer, bool* chat_allowed);
  void ClockLoop();
  void SessionEnded(int id);
  // Joins the threads of sessions that have ended, so that each thread's own
  // clean-up (the random generator's per-thread state among it) has run.
  void JoinEndedSessions() ABSL_LOCKS_EXCLUDED(mu_);

  SimulatorOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::thread clock_thread_;

  absl::Mutex mu_;
  World world_ ABSL_GUARDED_BY(mu_);
  std::vector<Account> accounts_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> ip_restrict_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_map<int, int> open_fds_ ABSL_GUARDED_BY(mu_);  // connection id -> fd
  int live_sessions_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<int, std::thread> session_threads_ ABSL_GUARDED_BY(mu_);  // by id
  std::vector<int> ended_sessions_ ABSL_GUARDED_BY(mu_);  // ids not yet joined
  int connections_ ABSL_GUARDED_BY(mu_) = 0;
  int logins_ ABSL_GUARDED_BY(mu_) = 0;
  int login_failures_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<ReceivedCommand> received_ ABSL_GUARDED_BY(mu_);
  int stall_replies_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> raw_replies_ ABSL_GUARDED_BY(mu_);
  bool refuse_logins_ ABSL_GUARDED_BY(mu_) = false;
  absl::Duration reply_delay_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  int challenge_size_ ABSL_GUARDED_BY(mu_) = 32;
};

}  // namespace ratsim

#endif  // RATSIM_SIMULATOR_H_
