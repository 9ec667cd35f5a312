/*
 * Keeps one logged-in Remote Admin TCP connection and runs command batches on it under a mutex. A
 * batch is first checked for forbidden bytes, then guarded by a game-state query, then each
 * command goes through runCommand. runCommand logs in again through connect when no socket is open
 * or the login key differs, and retries once after an error of the closed kind. connect, send and
 * readFrame exchange length-framed messages through socket_io; abort drops the socket and clears
 * the key together. The two fixed errors carry a payload mark that WrapRatError copies, so they
 * can still be told apart after wrapping.
 */
#include "ratnet/rat_conn.h"

#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "ratnet/frame.h"
#include "ratnet/socket_io.h"

namespace dmk {

namespace {

// Identity marks of the two fixed errors, carried as a status payload so that
// they survive wrapping.
constexpr char kRatErrorUrl[] = "type.dunmark/ratnet.error";
constexpr char kLoginRefusedMark[] = "login-refused";
constexpr char kMapChangingMark[] = "map-changing";

constexpr char kLoginRefusedText[] =
    "Remote Admin refused the login: wrong user or password, this PC's address is not "
    "allowed in admin.cfg, or the map is changing";
constexpr char kMapChangingText[] = "the server is changing map; try again in a moment";
constexpr char kGuardCommand[] = "GET GAMESTATE";

// True only when the status carries the ratnet error payload and it equals `mark` exactly; an OK
// status holds no payloads, so it gives false.
bool hasMark(const absl::Status& status, absl::string_view mark) {
  absl::optional<absl::Cord> payload = status.GetPayload(kRatErrorUrl);
  return payload.has_value() && *payload == mark;
}

std::string connectionKey(const std::string& host, int64_t port, const std::string& user,
                          const std::string& password) {
  return absl::StrFormat("%s|%d|%s|%s", host, port, user, password);
}

// A 00 byte would cut the command short at the server and a line break could
// smuggle in a second command, so neither may leave this program.
bool safeCommand(const std::string& command) {
  // The explicit length 3 is needed: built from the literal alone, the string would stop at the 00
  // byte and that byte would never be searched for.
  return command.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
}

}  // namespace

RatEndpoint endpointFromConfig(const Config& conf) {
  RatEndpoint ep;
  ep.host = conf.RATHost.empty() ? "127.0.0.1" : conf.RATHost;
  ep.port = conf.RATPort;
  ep.user = conf.RATUser;
  return ep;
}

absl::Status LoginRefusedError() {
  absl::Status st = absl::PermissionDeniedError(kLoginRefusedText);
  st.SetPayload(kRatErrorUrl, absl::Cord(kLoginRefusedMark));
  return st;
}

absl::Status MapChangingError() {
  absl::Status st = absl::UnavailableError(kMapChangingText);
  st.SetPayload(kRatErrorUrl, absl::Cord(kMapChangingMark));
  return st;
}

bool IsLoginRefused(const absl::Status& status) { return hasMark(status, kLoginRefusedMark); }
bool IsMapChanging(const absl::Status& status) { return hasMark(status, kMapChangingMark); }

absl::Status WrapRatError(absl::string_view prefix, const absl::Status& inner) {
  absl::Status st(inner.code(), absl::StrCat(prefix, ": ", inner.message()));
  // Every payload is copied, not only the ratnet mark, so the end-of-file mark also survives and
  // isClosed still recognises a wrapped end-of-file error.
  inner.ForEachPayload(
      [&st](absl::string_view url, const absl::Cord& payload) { st.SetPayload(url, payload); });
  return st;
}

bool isClosed(const absl::Status& status) {
  if (status.ok()) return false;
  if (isEndOfFile(status)) return true;
  const absl::string_view text = status.message();
  // This is a case-sensitive substring match. A time-out text such as "read: i/o timeout" contains
  // none of these words, so runCommand does not retry it.
  for (const char* word : {"reset", "broken pipe", "forcibly closed", "aborted", "use of closed"}) {
    if (absl::StrContains(text, word)) return true;
  }
  return false;
}

ratConn::ratConn(RatLimits limits) : limits_(limits) {}

ratConn::~ratConn() {
  // abort requires mu_; any open socket is closed with a reset.
  absl::MutexLock lock(&mu_);
  abort();
}

absl::StatusOr<std::vector<std::string>> ratConn::doBatch(const std::string& password,
                                                          const std::vector<std::string>& cmds,
                                                          const RatProgress& progress) {
  // The settings copy is taken before the connection lock.
  return doBatchAt(endpointFromConfig(getConf()), password, cmds, progress);
}

absl::StatusOr<std::vector<std::string>> ratConn::doBatchAt(const RatEndpoint& endpoint,
                                                            const std::string& password,
                                                            const std::vector<std::string>& cmds,
                                                            const RatProgress& progress) {
  // Every command is checked before the lock is taken and before anything is sent, so one bad
  // command rejects the whole batch with nothing run.
  for (const std::string& cmd : cmds) {
    if (!safeCommand(cmd)) {
      return absl::InvalidArgumentError(
          "a Remote Admin command cannot contain a line break or a 00 byte");
    }
  }
  const std::string key = connectionKey(endpoint.host, endpoint.port, endpoint.user, password);

  absl::MutexLock lock(&mu_);
  // A batch that consists of the guard alone, in any letter case, is not preceded by a second
  // guard query.
  const bool only_guard = cmds.size() == 1 && absl::EqualsIgnoreCase(cmds[0], kGuardCommand);
  if (!only_guard) {
    // The guard reply is neither returned nor counted by progress. Any failure here, including a
    // refused login, ends the batch before its first command.
    absl::StatusOr<std::string> state = runCommand(endpoint, password, key, kGuardCommand);
    if (!state.ok()) return state.status();
    // A game state containing "menu" in any letter case means a map load is under way, so the
    // batch is refused and none of its commands is sent.
    if (absl::StrContains(absl::AsciiStrToLower(*state), "menu")) return MapChangingError();
  }

  std::vector<std::string> answers;
  answers.reserve(cmds.size());
  const int total = static_cast<int>(cmds.size());
  // Commands run in order. A failure returns its error and drops the answers gathered so far,
  // although the earlier commands have already run. progress is called with mu_ held, so it must
  // not call back into this connection; three commands report (1, 3), (2, 3) and (3, 3).
  for (const std::string& cmd : cmds) {
    absl::StatusOr<std::string> reply = runCommand(endpoint, password, key, cmd);
    if (!reply.ok()) return reply.status();
    answers.push_back(*std::move(reply));
    if (progress) progress(static_cast<int>(answers.size()), total);
  }
  return answers;
}

bool ratConn::isOpen() {
  absl::MutexLock lock(&mu_);
  // connect sets fd_ before the login finishes, but it does so under mu_ and aborts on failure, so
  // callers here see either a logged-in socket or none.
  return fd_ >= 0;
}

void ratConn::close() {
  absl::MutexLock lock(&mu_);
  abort();
}

absl::StatusOr<std::string> ratConn::runCommand(const RatEndpoint& endpoint,
                                                const std::string& password, const std::string& key,
                                                const std::string& command) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A missing socket or a login made with a different host, port, user or password needs a fresh
    // login. A connect failure is returned at once, without a second attempt.
    if (fd_ < 0 || key_ != key) {
      absl::Status st = connect(endpoint.host, endpoint.port, endpoint.user, password);
      if (!st.ok()) return st;
    }
    absl::StatusOr<std::string> reply = send(command);
    if (reply.ok()) return reply;
    const bool closed = isClosed(reply.status());
    // After a send error the stream position is unknown, so the socket is dropped; on the second
    // attempt fd_ is -1 and the check above logs in again.
    abort();
    // Only a first attempt that failed with a closed-kind error is retried, and the same command
    // is sent again on the new login.
    if (attempt == 1 && closed) continue;
    return absl::UnavailableError(absl::StrFormat("lost the connection to Remote Admin (%s)",
                                                  std::string(reply.status().message())));
  }
  return absl::InternalError("unreachable");  // the loop always returns
}

absl::Status ratConn::connect(const std::string& host, int64_t port, const std::string& user,
                              const std::string& password) {
  // Any previous connection is dropped first, so a login to another endpoint never reuses the old
  // socket.
  abort();
  // Ports outside 0 to 65535 are rejected before dialling, so the int cast cannot change the
  // value.
  absl::StatusOr<int> fd = (port < 0 || port > 65535)
                               ? absl::InvalidArgumentError("dial: invalid port")
                               : dialTcp(host, static_cast<int>(port), limits_.connect);
  // The dial error's own text is not passed on; every dial failure, including a bad port, gives
  // the same "does not answer" message.
  if (!fd.ok()) {
    return absl::UnavailableError(absl::StrFormat(
        "Remote Admin does not answer on %s:%d. Is the server hosted?", host, port));
  }
  fd_ = *fd;

  absl::StatusOr<std::string> challenge = readFrame();
  // Only the first kChallengeSize bytes go into loginPacket; any surplus in the challenge frame is
  // ignored.
  if (!challenge.ok() || challenge->size() < kChallengeSize) {
    abort();
    return absl::UnavailableError("no login challenge from Remote Admin. Is the server hosted?");
  }
  const std::string block =
      loginPacket(absl::string_view(*challenge).substr(0, kChallengeSize), user, password);
  if (absl::Status st = writeAll(fd_, encodeFrame(block), absl::Now() + limits_.write); !st.ok()) {
    abort();
    return st;
  }

  absl::StatusOr<std::string> verdict = readFrame();
  // Only a verdict starting with "OK" or "User" counts as a login, and only then is key_ set so
  // that the connection can be reused.
  if (verdict.ok() && (absl::StartsWith(*verdict, "OK") || absl::StartsWith(*verdict, "User"))) {
    key_ = connectionKey(host, port, user, password);
    return absl::OkStatus();
  }
  // Any other verdict, and also a read error or time-out while waiting for one, is reported as the
  // login-refused error.
  abort();
  return LoginRefusedError();
}

absl::StatusOr<std::string> ratConn::send(const std::string& command) {
  if (absl::Status st = writeAll(fd_, commandFrame(command), absl::Now() + limits_.write);
      !st.ok()) {
    return st;
  }
  absl::StatusOr<std::string> payload = readFrame();
  if (!payload.ok()) return payload.status();
  return replyText(*payload);
}

absl::StatusOr<std::string> ratConn::readFrame() {
  const absl::Time deadline = absl::Now() + limits_.read_frame;
  unsigned char header[kFrameHeaderSize];
  if (absl::Status st = readExact(fd_, reinterpret_cast<char*>(header), sizeof(header), deadline);
      !st.ok()) {
    return st;
  }
  const uint32_t length = frameLength(header);
  // The frame length includes the header. A length smaller than the header makes the subtraction
  // wrap to a value near 2^32, so it is rejected here along with payloads above kMaxFramePayload,
  // before any allocation.
  if (static_cast<uint32_t>(length - kFrameHeaderSize) > kMaxFramePayload) {
    return absl::DataLossError(
        absl::StrFormat("unexpected answer from the server (length %d)", length));
  }
  std::string payload(length - kFrameHeaderSize, '\0');
  if (absl::Status st = readExact(fd_, payload.data(), payload.size(), deadline); !st.ok()) {
    return st;
  }
  return payload;
}

void ratConn::abort() {
  // Because key_ is cleared together with fd_, the next runCommand logs in again. With no socket
  // open, this call only clears the state.
  if (fd_ >= 0) closeWithReset(fd_);
  fd_ = -1;
  key_.clear();
}

ratConn& sharedRat() {
  // The object is created on first use and never deleted, so its destructor never runs and it
  // stays valid while the process exits.
  static ratConn* const conn = new ratConn();
  return *conn;
}

}  // namespace dmk
