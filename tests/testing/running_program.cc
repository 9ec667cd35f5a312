/*
 * Writes the files the program reads into the game folder and the data folder, then starts the
 * simulator and the program as child processes on ports from FreePort. Start repeats StartOnce on
 * fresh ports when a failure looks like a port clash, which ports_taken_ marks. Fail records the
 * failed step in failure_ and clears ok_. LogIn stores the session cookie, and WaitForState sends
 * it when polling /api/state.
 */
#include "testing/running_program.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/json_util.h"
#include "re2/re2.h"
#include "server/http_client.h"
#include "testing/eventually.h"
#include "testing/keep_alive.h"

namespace dmk::testing {

// FreePort never repeats a port, so the two always differ.
RunningProgram::RunningProgram() : web_port_(FreePort()), rat_port_(FreePort()) {}

bool RunningProgram::Fail(const std::string& step) {
  ok_ = false;
  // Returns false so callers can write return Fail(...).
  failure_ = step;
  return false;
}

bool RunningProgram::Start(const RunningProgramOptions& options) {
  // Another test running beside this one may take a port between FreePort and
  // the bind; then the simulator or the program cannot listen, and a second
  // try on other ports is the cure.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (StartOnce(options)) return true;
    // Only port clashes are retried, for at most three attempts in all.
    if (!ports_taken_ || attempt == kTries) return false;
    // Destroying a ChildProcess kills and reaps its child before the next attempt.
    program_.reset();
    simulator_.reset();
    web_port_ = FreePort();
    rat_port_ = FreePort();
  }
}

bool RunningProgram::StartOnce(const RunningProgramOptions& options) {
  // Reset each attempt, so a later failure such as a login failure ends the retries.
  ports_taken_ = false;
  const std::string game = game_dir();
  WriteTestFile(game + "/JointOps.exe", "MZ");
  WriteTestFile(game + "/admin.cfg",
                absl::StrFormat("%s\t%s\tFF\r\n", options.rat_user, options.password));
  if (options.game_cfg) {
    WriteTestFile(game + "/game.cfg", absl::StrFormat("%sremote_admin_port = %d\r\n",
                                                      options.game_cfg_head, rat_port_));
  }
  // Before setup only web_port is written.
  WriteTestFile(data_dir() + "/config.json", options.setup_done
                                                 ? Json{{"jo_dir", game},
                                                        {"rat_port", rat_port_},
                                                        {"rat_user", options.rat_user},
                                                        {"web_port", web_port_},
                                                        {"setup_done", true}}
                                                       .dump()
                                                 : Json{{"web_port", web_port_}}.dump());
  if (options.stats_json.has_value()) {
    WriteTestFile(data_dir() + "/stats.json", *options.stats_json);
  }

  std::vector<std::string> sim_args = {absl::StrFormat("--port=%d", rat_port_)};
  if (options.control_port) {
    control_port_ = FreePort();
    sim_args.push_back(absl::StrFormat("--control_port=%d", control_port_));
  }
  sim_args.insert(sim_args.end(),
                  {"--admin_cfg=" + game + "/admin.cfg", "--as_jointops", "--life=false"});
  sim_args.insert(sim_args.end(), options.simulator_flags.begin(), options.simulator_flags.end());
  simulator_ = std::make_unique<ChildProcess>(DMK_RATSIM_BINARY, sim_args,
                                              std::map<std::string, std::string>{});
  // Any first line of simulator output counts as started; no line within 20 s is taken as a port
  // clash.
  if (!simulator_->ReadLine(absl::Seconds(20)).has_value()) {
    ports_taken_ = true;
    return Fail("the simulator did not start");
  }

  std::map<std::string, std::string> env = options.env;
  env["DMK_DATA"] = data_dir();
  env["HOME"] = home();
  // kUnset removes DISPLAY from the inherited environment.
  env["DISPLAY"] = kUnset;
  program_ =
      std::make_unique<ChildProcess>(DMK_BINARY, std::vector<std::string>{"--background"}, env);
  const std::optional<std::string> line = program_->ReadLine(absl::Seconds(20));
  const std::string listening = absl::StrFormat("Dunmark listening on 127.0.0.1:%d", web_port_);
  // The first output line must match exactly; a time-out shows as "<nothing>".
  if (line != listening) {
    ports_taken_ = true;
    return Fail(absl::StrCat("the program did not say \"", listening, "\" but \"",
                             line.value_or("<nothing>"), "\""));
  }
  // LogIn has already set failure_, and ports_taken_ stays false, so Start does not retry.
  if (options.log_in && !LogIn(options.password)) return false;
  ok_ = true;
  failure_.clear();
  return true;
}

bool RunningProgram::LogIn(const std::string& password) {
  ClientRequest login;
  login.method = "POST";
  login.port = web_port_;
  login.target = "/api/login";
  login.headers.Add("X-DMK", "1");
  login.body = Json{{"password", password}}.dump();
  absl::StatusOr<ClientResponse> r = HttpFetch(login, absl::Seconds(30));
  if (!r.ok()) return Fail(absl::StrCat("the login failed: ", r.status().ToString()));
  const std::string set_cookie = r->headers.Get("Set-Cookie").value_or("");
  // Takes the value up to the first ';': "dmk=abc; Path=/" gives abc.
  if (!RE2::PartialMatch(set_cookie, "^dmk=([^;]+);", &cookie_)) {
    return Fail(absl::StrFormat("the login gave no dmk cookie (status %d, Set-Cookie \"%s\")",
                                r->status, set_cookie));
  }
  return true;
}

bool RunningProgram::WaitForState(const std::vector<std::string>& parts,
                                  absl::Duration limit) const {
  // All polls reuse this one connection.
  KeepAlive conn(web_port_);
  const std::string cookie = CookieHeader();
  return Eventually(
      [&] {
        if (!conn.Get("/api/state", cookie)) return false;
        for (const std::string& part : parts) {
          // Each part is matched as plain text anywhere in the body, not as JSON.
          if (conn.last_body().find(part) == std::string::npos) return false;
        }
        return true;
      },
      limit, absl::Milliseconds(100));
}

}  // namespace dmk::testing
