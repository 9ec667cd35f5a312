// Blocking-style TCP client I/O with deadlines for the Remote Admin
// connection: dial with a time limit, write and read whole buffers before a
// deadline, and close with a reset. Errors are statuses whose texts name what
// failed ("read: connection reset by peer", "read: i/o timeout", "EOF").
#ifndef DMK_RATNET_SOCKET_IO_H_
#define DMK_RATNET_SOCKET_IO_H_

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace dmk {

// Opens a TCP connection to host:port (any address family the name resolves
// to), giving up after `timeout`. The socket is non-blocking, with TCP_NODELAY.
absl::StatusOr<int> dialTcp(const std::string& host, int port, absl::Duration timeout);

// Writes all of `data` before `deadline`.
absl::Status writeAll(int fd, absl::string_view data, absl::Time deadline);

// Reads exactly `n` bytes into `out` before `deadline`. When the peer closes
// the connection before the first byte the error is "EOF", after some bytes
// "unexpected EOF"; both carry the end-of-file mark (isEndOfFile).
absl::Status readExact(int fd, char* out, size_t n, absl::Time deadline);

// True for the two end-of-file errors of readExact.
bool isEndOfFile(const absl::Status& status);

// Sets the linger time to 0 and closes, so the peer sees a reset at once.
void closeWithReset(int fd);

}  // namespace dmk

#endif  // DMK_RATNET_SOCKET_IO_H_
