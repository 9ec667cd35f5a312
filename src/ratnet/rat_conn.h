// The one Remote Admin connection of the program: opened lazily with the
// challenge login, reused while host, port, user and password stay the same,
// and used by one batch of commands at a time under its lock. Two failures
// (refused login, map changing) are fixed errors recognised by identity.
#ifndef DMK_RATNET_RAT_CONN_H_
#define DMK_RATNET_RAT_CONN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "config/config.h"

namespace dmk {

// Called after each command of a batch that succeeded with (done, total); the
// "GET GAMESTATE" guard is not counted.
using RatProgress = std::function<void(int done, int total)>;

// Time limits of the connection. Tests shorten them; the program uses these.
struct RatLimits {
  absl::Duration connect = absl::Seconds(5);
  absl::Duration write = absl::Seconds(5);
  // Covers one frame, from the start of its header to the end of its payload.
  absl::Duration read_frame = absl::Seconds(8);
};

// Where a batch logs in.
struct RatEndpoint {
  std::string host;  // never empty: "127.0.0.1" stands in for an empty setting
  int64_t port = 0;
  std::string user;
};

// RATHost (or "127.0.0.1" when empty), RATPort and RATUser of `conf`.
RatEndpoint endpointFromConfig(const Config& conf);

// The login-refused error; recognised with IsLoginRefused.
absl::Status LoginRefusedError();
// The map-changing error; recognised with IsMapChanging.
absl::Status MapChangingError();
// True for those errors, also after WrapRatError added text in front.
bool IsLoginRefused(const absl::Status& status);
bool IsMapChanging(const absl::Status& status);

// "<prefix>: <inner text>" with the inner error's code and identity marks, so
// IsLoginRefused / IsMapChanging still recognise it.
absl::Status WrapRatError(absl::string_view prefix, const absl::Status& inner);

// True when `status` means the peer closed the connection: end of file, or a
// text containing "reset", "broken pipe", "forcibly closed", "aborted" or
// "use of closed". A time-out is not of this kind.
bool isClosed(const absl::Status& status);

class ratConn {
 public:
  explicit ratConn(RatLimits limits = RatLimits());
  ~ratConn();
  ratConn(const ratConn&) = delete;
  ratConn& operator=(const ratConn&) = delete;

  // Runs `cmds` in order on the connection described by the current settings
  // and logged in with `password`, under the connection lock for the whole
  // batch. On success there is one reply text per command, in command order.
  absl::StatusOr<std::vector<std::string>> doBatch(const std::string& password,
                                                   const std::vector<std::string>& cmds,
                                                   const RatProgress& progress = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

  // The same with an explicit endpoint instead of the settings.
  absl::StatusOr<std::vector<std::string>> doBatchAt(const RatEndpoint& endpoint,
                                                     const std::string& password,
                                                     const std::vector<std::string>& cmds,
                                                     const RatProgress& progress = nullptr)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Whether a logged-in connection is open now.
  bool isOpen() ABSL_LOCKS_EXCLUDED(mu_);

  // Closes the connection (with a reset) if one is open.
  void close() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Runs one command with up to two attempts; a reconnect happens only after
  // an error of the closed kind.
  absl::StatusOr<std::string> runCommand(const RatEndpoint& endpoint, const std::string& password,
                                         const std::string& key, const std::string& command)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status connect(const std::string& host, int64_t port, const std::string& user,
                       const std::string& password) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::string> send(const std::string& command) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::string> readFrame() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void abort() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const RatLimits limits_;
  absl::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  // "%s|%d|%s|%s" of host, port, user and password; empty when no connection.
  std::string key_ ABSL_GUARDED_BY(mu_);
};

// The process-wide connection, with the standard time limits.
ratConn& sharedRat();

}  // namespace dmk

#endif  // DMK_RATNET_RAT_CONN_H_
