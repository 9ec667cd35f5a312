/*
 * Runs the whole program. RunMain blocks the end signals, reads the command line and returns at
 * once for help, version, find-game or a bad option. For serving it loads the settings, imports
 * old data and probes the stored port for a running copy. Only then does it install the signal
 * task, the statistics quit hook and the background tasks. The serve loop binds with
 * listenWithFallback, which stores each candidate port in the settings because listenAddr reads
 * the address from there. It then serves until a restart is requested and binds again.
 */
#include "main/startup.h"

#include <cstdio>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "bot/bot.h"
#include "config/config.h"
#include "main/command_line.h"
#include "main/orderly_end.h"
#include "messages/messenger.h"
#include "platform_linux/browser.h"
#include "platform_linux/candidates.h"
#include "platform_linux/import_old.h"
#include "server/activity_log.h"
#include "server/front_door.h"
#include "server/http_client.h"
#include "server/job_queue.h"
#include "server/quit.h"
#include "server/restart_queue.h"

namespace dmk {

bool alreadyRunning(int64_t port) {
  // A port outside 1..65535 cannot belong to a running copy, so nothing is probed.
  if (port <= 0 || port > 65535) return false;
  ClientRequest req;
  req.host = "127.0.0.1";
  req.port = static_cast<int>(port);
  req.target = "/api/ping";
  absl::StatusOr<ClientResponse> resp = HttpFetch(req, absl::Milliseconds(1500));
  if (!resp.ok()) return false;
  absl::StatusOr<Json> doc = ParseJson(resp->body);
  if (!doc.ok() || !doc->is_object()) return false;
  // The ping document holds texts only; anything else is some other program.
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return false;
  }
  auto app = doc->find("app");
  // The loop above has already seen that every member is a string, so get<std::string> on "app"
  // does not throw.
  return app != doc->end() && app->get<std::string>() == "dmk";
}

absl::StatusOr<std::unique_ptr<HttpServer>> listenWithFallback() {
  const int64_t base = getConf().WebPort;
  absl::Status last;
  for (int64_t port = base; port <= base + 9; ++port) {
    if (port != base) {
      // listenAddr reads the stored port, so each candidate is stored before asking. Example: base
      // 8787, third try stores 8789.
      updateConf([port](Config& c) { c.WebPort = port; }).IgnoreError();
    }
    std::string addr = listenAddr();
    // Host is everything before the last colon and the port everything after it.
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    int64_t p = 0;
    // When the text is not a number, p stays 0 and the error names that 0.
    if (!absl::SimpleAtoi(addr.substr(colon + 1), &p) || p < 0 || p > 65535) {
      last = absl::InvalidArgumentError(
          absl::StrFormat("listen tcp %s: address %d: invalid port", addr, p));
      continue;
    }
    absl::StatusOr<std::unique_ptr<HttpServer>> server =
        HttpServer::Listen(host, static_cast<int>(p));
    if (server.ok()) return server;
    last = server.status();
  }
  // When all ten ports fail, the stored port goes back to the base rather than staying at base+9.
  // The error returned is the last attempt's.
  updateConf([base](Config& c) { c.WebPort = base; }).IgnoreError();
  return last;
}

std::string pageURL() { return absl::StrFormat("http://localhost:%d/", getConf().WebPort); }

namespace {

// The long-running tasks of the other units start here.
void StartBackgroundTasks() {
  StartJobWorkers();
  startMessenger();
  StartBotLoop();
}

// --find-game: the configured game folder, else the first candidate.
int FindGame() {
  // The settings must be loaded before JODir is read.
  loadConfig();
  std::string folder = getConf().JODir;
  if (folder.empty()) {
    for (const std::string& candidate : findJOCandidates()) {
      if (!candidate.empty()) {
        folder = candidate;
        break;
      }
    }
  }
  // Exit status 1 with nothing printed when neither the settings nor the search gives a folder.
  if (folder.empty()) return 1;
  std::printf("%s\n", folder.c_str());
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  // The lock-order check records every lock taken in one process-wide graph,
  // behind one global lock, which every thread then waits on. It serves the
  // unit tests, which keep it; the program itself runs without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Must come before any thread starts so every thread inherits the blocked mask.
  BlockEndSignals();
  const CommandLine cl = parseCommandLine(argc, argv);
  switch (cl.mode) {
    case CommandLine::Mode::kHelp:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case CommandLine::Mode::kVersion:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case CommandLine::Mode::kFindGame:
      return FindGame();
    case CommandLine::Mode::kBadOption:
      std::fputs(badOptionText(cl.bad_option).c_str(), stderr);
      // Status 2 marks a usage error, unlike 1 for a failed start.
      return 2;
    case CommandLine::Mode::kServe:
      break;
  }
  const bool background = cl.background;
  loadConfig();
  importOld();
  // When a copy answers, this process opens that copy's page (unless --background) and exits 0
  // before any thread or quit hook is set up.
  if (alreadyRunning(getConf().WebPort)) {
    if (!background) openBrowser(pageURL());
    return 0;
  }
  InstallOrderlyEnd();
  // Any orderly end (quit request, SIGTERM, SIGINT) saves changed statistics.
  addQuitHook([] { saveStatsIfChanged().IgnoreError(); });
  StartBackgroundTasks();
  logf(LogKind::kInfo, "%s %s started", kDisplayName, kVersion);

  // first is true only in the first pass, so the browser opens once even after restarts.
  for (bool first = true;; first = false) {
    absl::StatusOr<std::unique_ptr<HttpServer>> server = listenWithFallback();
    if (!server.ok()) {
      std::fprintf(
          stderr, "[%s] %s\n", kDisplayName,
          ("Could not start the web page: " + std::string(server.status().message())).c_str());
      return 1;
    }
    (*server)->Serve(handler());
    std::printf("%s listening on %s\n", kDisplayName, (*server)->Address().c_str());
    std::fflush(stdout);
    if (first && !background) openBrowser(pageURL());
    // After a restart the listener is closed and the next pass runs listenWithFallback again, so a
    // port changed in the settings takes effect. The loop itself only returns, with status 1, when
    // binding fails.
    WaitForRestart();
    (*server)->Close();
    absl::SleepFor(absl::Milliseconds(300));
  }
}

}  // namespace dmk
