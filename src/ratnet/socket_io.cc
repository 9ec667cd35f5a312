/*
 * Implements deadline-bound TCP calls on non-blocking sockets. Each call tries the system call
 * first and waits with poll only when it would block, looping until it is done, fails or passes
 * the deadline. Errors come back as statuses: end of file carries a payload mark that isEndOfFile
 * tests for, and time-outs use the deadline-exceeded code.
 */
#include "ratnet/socket_io.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "platform_linux/atomic_file.h"

namespace dmk {

namespace {

constexpr char kEofPayloadUrl[] = "type.dunmark/ratnet.eof";

absl::Status eofError(const char* text) {
  absl::Status st = absl::UnavailableError(text);
  // isEndOfFile tests only whether this mark is present, not what it contains.
  st.SetPayload(kEofPayloadUrl, absl::Cord("1"));
  return st;
}

absl::Status timeoutError(const char* op) {
  return absl::DeadlineExceededError(absl::StrCat(op, ": i/o timeout"));
}

absl::Status errnoError(const char* op, int err) {
  return absl::UnavailableError(absl::StrCat(op, ": ", ErrnoText(err)));
}

// Milliseconds left until `deadline` for poll(), rounded up; 0 when past.
int pollTimeout(absl::Time deadline) {
  const absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  // The time is rounded up, so 0.3 ms left waits 1 ms instead of 0 and does not spin. It is capped
  // at 2^30 ms so that it fits in an int.
  const int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns false
// on time-out.
absl::StatusOr<bool> waitReady(int fd, short events, absl::Time deadline, const char* op) {
  for (;;) {
    const int timeout = pollTimeout(deadline);
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout);
    // Any reported event counts as ready, including the error and hang-up events that poll reports
    // on its own; the following send, recv or SO_ERROR check then returns the actual error.
    if (n > 0) return true;
    if (n == 0) {
      // poll may wake slightly early, so the wait only gives up once the deadline has really
      // passed.
      if (timeout == 0 || absl::Now() >= deadline) return false;
      continue;
    }
    if (errno == EINTR) continue;
    return errnoError(op, errno);
  }
}

absl::Status dialOne(const addrinfo* ai, absl::Time deadline, int* out) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errnoError("dial", errno);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      close(fd);
      return errnoError("dial", err);
    }
    // A non-blocking connect reports EINPROGRESS. The socket becomes writable when the attempt
    // ends either way, and SO_ERROR below tells whether it succeeded.
    absl::StatusOr<bool> ready = waitReady(fd, POLLOUT, deadline, "dial");
    if (!ready.ok() || !*ready) {
      close(fd);
      return ready.ok() ? timeoutError("dial") : ready.status();
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      close(fd);
      return errnoError("dial", err);
    }
  }
  const int one = 1;
  // Small command frames are sent at once instead of being held back to merge with later data. A
  // failure to set this option is not treated as an error.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *out = fd;
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<int> dialTcp(const std::string& host, int port, absl::Duration timeout) {
  // The deadline starts before name resolution, so the time getaddrinfo takes counts against the
  // dial.
  const absl::Time deadline = absl::Now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return absl::UnavailableError(absl::StrCat("dial: ", gai_strerror(rc)));
  }
  absl::Status last = absl::UnavailableError("dial: no address");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    // Addresses are tried in resolver order. The first success wins; otherwise the last failure is
    // the one returned.
    last = dialOne(ai, deadline, &fd);
    if (last.ok()) {
      freeaddrinfo(list);
      return fd;
    }
    if (absl::Now() >= deadline) break;
  }
  freeaddrinfo(list);
  return last;
}

absl::Status writeAll(int fd, absl::string_view data, absl::Time deadline) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, writing to a closed peer gives an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A zero return, like EAGAIN, falls through to waiting until the socket is writable again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("write", errno);
    absl::StatusOr<bool> ready = waitReady(fd, POLLOUT, deadline, "write");
    if (!ready.ok()) return ready.status();
    if (!*ready) return timeoutError("write");
  }
  return absl::OkStatus();
}

absl::Status readExact(int fd, char* out, size_t n, absl::Time deadline) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // A zero return means the peer closed the connection. The text tells whether that happened
    // before any of the n bytes arrived or partway through.
    if (r == 0) return eofError(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("read", errno);
    absl::StatusOr<bool> ready = waitReady(fd, POLLIN, deadline, "read");
    if (!ready.ok()) return ready.status();
    if (!*ready) return timeoutError("read");
  }
  return absl::OkStatus();
}

bool isEndOfFile(const absl::Status& status) {
  return status.GetPayload(kEofPayloadUrl).has_value();
}

void closeWithReset(int fd) {
  if (fd < 0) return;
  // Linger on with a time of 0 makes close send a reset and drop any unsent data, instead of the
  // normal close handshake.
  const linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
}

}  // namespace dmk
