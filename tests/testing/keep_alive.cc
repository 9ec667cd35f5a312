/*
 * Keeps one TCP connection to a loopback port and sends GET requests over it one at a time,
 * reading each answer by its Content-Length. Bytes read past one answer stay in buf_ for the next
 * call.
 */
#include "testing/keep_alive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "absl/strings/numbers.h"

namespace dmk::testing {

KeepAlive::KeepAlive(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Sends each small request at once instead of holding it back while earlier data is
  // unacknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

KeepAlive::~KeepAlive() { close(fd_); }

bool KeepAlive::Get(const std::string& path, const std::string& extra_headers) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
  if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  for (;;) {
    size_t head_end = buf_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t cl = buf_.find("Content-Length: ");
      size_t len = 0;
      // Only answers whose header carries Content-Length are read.
      if (cl == std::string::npos || cl > head_end) return false;
      size_t eol = buf_.find("\r\n", cl);
      // 16 is the length of "Content-Length: "; "Content-Length: 42\r\n" gives 42.
      if (!absl::SimpleAtoi(buf_.substr(cl + 16, eol - cl - 16), &len)) return false;
      // Complete once the header, its 4-byte blank line and len body bytes are buffered.
      if (buf_.size() >= head_end + 4 + len) {
        last_body_ = buf_.substr(head_end + 4, len);
        buf_.erase(0, head_end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace dmk::testing
