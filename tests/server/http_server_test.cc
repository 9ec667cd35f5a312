// The HTTP server over real loopback sockets: deadlines for slow clients,
// limits, keep-alive, blocking handlers and closing.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/http_client.h"

namespace dmk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw client socket, for sending exactly the bytes a test wants.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string ReadAll(absl::Duration timeout, bool* closed) {
    std::string out;
    absl::Time deadline = absl::Now() + timeout;
    *closed = false;
    while (absl::Now() < deadline) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True once the peer has closed (a read gives end of stream or an error).
  bool PeerClosed() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpHandler h, HttpServerLimits limits = {}) {
    auto s = HttpServer::Listen("127.0.0.1", 0, limits);
    ASSERT_TRUE(s.ok()) << s.status();
    server_ = std::move(*s);
    server_->Serve(std::move(h));
  }
  absl::StatusOr<ClientResponse> Get(const std::string& path) {
    ClientRequest req;
    req.port = server_->Port();
    req.target = path;
    return HttpFetch(req, absl::Seconds(10));
  }
  std::unique_ptr<HttpServer> server_;
};

HttpHandler Echo() {
  return [](const Request& r, Response* w) {
    w->status = 200;
    w->body = r.method + " " + r.path + " " + std::to_string(r.body.size()) +
              (r.body_too_large ? " cut" : "") + " from " + r.remote_addr;
  };
}

TEST_F(HttpServerTest, ServesAndKeepsConnectionsAlive) {
  StartServer(Echo());
  EXPECT_THAT(server_->Address(), StartsWith("127.0.0.1:"));
  RawClient c(server_->Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("GET /a?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
             "Connection: close\r\n\r\nabc"));
  bool closed = false;
  std::string got = c.ReadAll(absl::Seconds(10), &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(got, HasSubstr("GET /a 0 from 127.0.0.1:"));
  EXPECT_THAT(got, HasSubstr("POST /b 3 from 127.0.0.1:"));
}

TEST_F(HttpServerTest, SlowHeadIsCutOffAtTheDeadline) {
  HttpServerLimits limits;
  limits.read_header = absl::Milliseconds(300);
  StartServer(Echo(), limits);
  RawClient c(server_->Port());
  ASSERT_TRUE(c.connected());
  // One byte every 100 ms keeps the connection busy but never finishes the
  // head; the server must close it long before the 60 bytes are sent.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool cut = false;
  for (char ch : head) {
    if (!c.Send(std::string(1, ch)) || c.PeerClosed()) {
      cut = true;
      break;
    }
    absl::SleepFor(absl::Milliseconds(100));
  }
  EXPECT_TRUE(cut);
}

TEST_F(HttpServerTest, OversizedHeadIsRefused) {
  StartServer(Echo());
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') +
                     "\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadAll(absl::Seconds(10), &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 431"));
}

TEST_F(HttpServerTest, MalformedRequestAndMissingHost) {
  StartServer(Echo());
  {
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send("NOT HTTP AT ALL\r\n\r\n"));
    bool closed = false;
    EXPECT_THAT(c.ReadAll(absl::Seconds(10), &closed), StartsWith("HTTP/1.1 400"));
  }
  {
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_THAT(c.ReadAll(absl::Seconds(10), &closed), StartsWith("HTTP/1.1 400"));
  }
}

TEST_F(HttpServerTest, OverlongBodyReachesHandlerCutAndConnectionCloses) {
  HttpServerLimits limits;
  limits.body_bytes = 100;
  StartServer(Echo(), limits);
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" +
                     std::string(5000, 'x')));
  bool closed = false;
  std::string got = c.ReadAll(absl::Seconds(10), &closed);
  EXPECT_THAT(got, HasSubstr(" cut from "));
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotStopOthers) {
  absl::Notification release;
  std::atomic<int> blocked{0};
  StartServer([&](const Request& r, Response* w) {
    if (r.path == "/block") {
      ++blocked;
      release.WaitForNotification();
    }
    w->body = "done " + r.path;
  });
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&] { EXPECT_TRUE(Get("/block").ok()); });
  }
  while (blocked.load() < 20) absl::SleepFor(absl::Milliseconds(5));
  absl::StatusOr<ClientResponse> fast = Get("/fast");
  ASSERT_TRUE(fast.ok()) << fast.status();
  EXPECT_EQ(fast->body, "done /fast");
  release.Notify();
  for (auto& t : slow) t.join();
}

TEST_F(HttpServerTest, CloseDropsOpenConnectionsAndFreesThePort) {
  StartServer(Echo());
  int port = server_->Port();
  RawClient idle(port);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(Get("/x").ok());
  server_->Close();
  bool closed = false;
  idle.ReadAll(absl::Seconds(5), &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Get("/x").ok());
  // The same port can be bound again at once.
  auto again = HttpServer::Listen("127.0.0.1", port);
  ASSERT_TRUE(again.ok()) << again.status();
}

TEST_F(HttpServerTest, TakenPortErrorNamesTheAddress) {
  StartServer(Echo());
  auto second = HttpServer::Listen("127.0.0.1", server_->Port());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(std::string(second.status().message()),
              StartsWith("listen tcp 127.0.0.1:" + std::to_string(server_->Port()) + ": bind: "));
  auto high = HttpServer::Listen("127.0.0.1", 70000);
  EXPECT_FALSE(high.ok());
}

}  // namespace
}  // namespace dmk
