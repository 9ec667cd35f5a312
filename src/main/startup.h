// Start-up of the program: the single-instance probe, binding the page
// listener with its ten-port fallback, and the serve loop that binds again
// whenever a restart is requested.
#ifndef DMK_MAIN_STARTUP_H_
#define DMK_MAIN_STARTUP_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "server/http_server.h"

namespace dmk {

// True when a copy of this program answers the ping on 127.0.0.1:port
// within 1.5 seconds.
bool alreadyRunning(int64_t port);

// Binds the page listener at listenAddr(), trying the stored port and the
// nine after it; a port that works other than the first is stored.
absl::StatusOr<std::unique_ptr<HttpServer>> listenWithFallback();

// http://localhost:PORT/ for the stored port.
std::string pageURL();

// The whole program after initialisation; returns the exit status.
int RunMain(int argc, char** argv);

}  // namespace dmk

#endif  // DMK_MAIN_STARTUP_H_
