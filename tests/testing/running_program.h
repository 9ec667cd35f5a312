// The real program as a user runs it, for end-to-end tests and benchmarks: a
// temporary home folder with a game folder (JointOps.exe, admin.cfg and, when
// asked, game.cfg) and a data folder (config.json, optionally stats.json), the
// Remote Admin simulator started as the running game, the dunmark binary
// started with --background, and, when asked, a login that yields the session
// cookie. Both processes are ended and the folder removed when the object goes
// away. Failures are reported as a value naming the step, since benchmarks
// cannot assert; tests assert on ok() with failure() as the message.
#ifndef DMK_TESTING_RUNNING_PROGRAM_H_
#define DMK_TESTING_RUNNING_PROGRAM_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace dmk::testing {

struct RunningProgramOptions {
  // The Remote Admin account in admin.cfg (with rights "FF"); the password is
  // also the one the login uses.
  std::string rat_user = "admin";
  std::string password = "Secret123";
  // True: config.json names the game folder, the Remote Admin port and user,
  // and setup is done. False: config.json holds only the web port, as on a
  // first run.
  bool setup_done = true;
  // Writes game.cfg: `game_cfg_head` followed by the remote_admin_port line.
  bool game_cfg = true;
  std::string game_cfg_head;
  // Starts the simulator with a control port (see control_port()).
  bool control_port = false;
  // More simulator flags ("--large", "--players=1", ...).
  std::vector<std::string> simulator_flags;
  // The text of data/stats.json, when there is one.
  std::optional<std::string> stats_json;
  // Environment of the program beyond DMK_DATA, HOME and DISPLAY (unset).
  std::map<std::string, std::string> env;
  // Logs in with `password` once the program listens.
  bool log_in = true;
};

class RunningProgram {
 public:
  // Makes the home folder and picks the ports; starts nothing.
  RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Writes the files, starts the simulator and the program (which must say it
  // listens on the web port) and logs in when asked. When the simulator or the
  // program could not listen, tries again on other ports (three tries in
  // all). Stops at the first step that fails: then false, and failure() says
  // which step it was.
  bool Start(const RunningProgramOptions& options);

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // Polls /api/state with the cookie until its body holds every one of
  // `parts`; false when `limit` passes first.
  bool WaitForState(const std::vector<std::string>& parts,
                    absl::Duration limit = absl::Seconds(60)) const;

  int web_port() const { return web_port_; }
  int rat_port() const { return rat_port_; }
  // The simulator's control port; 0 unless the options asked for one.
  int control_port() const { return control_port_; }
  // The session cookie's value after a login, and the header line carrying it
  // ("Cookie: dmk=...\r\n").
  const std::string& cookie() const { return cookie_; }
  std::string CookieHeader() const { return "Cookie: dmk=" + cookie_ + "\r\n"; }

  const std::string& home() const { return home_.path(); }
  std::string data_dir() const { return home_.Sub("data"); }
  std::string game_dir() const { return home_.Sub("jo"); }

  // The program's process (for its pid, a signal, Wait or its next line);
  // only after Start got that far.
  ChildProcess& program() { return *program_; }
  pid_t pid() const { return program_ ? program_->pid() : -1; }

 private:
  bool StartOnce(const RunningProgramOptions& options);
  bool Fail(const std::string& step);
  bool LogIn(const std::string& password);

  TempDir home_;
  int web_port_ = 0;
  int rat_port_ = 0;
  int control_port_ = 0;
  std::string cookie_;
  bool ok_ = false;
  bool ports_taken_ = false;  // the last try failed where a taken port would
  std::string failure_ = "not started";
  // Declared in this order so the program ends before its game.
  std::unique_ptr<ChildProcess> simulator_;
  std::unique_ptr<ChildProcess> program_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_RUNNING_PROGRAM_H_
