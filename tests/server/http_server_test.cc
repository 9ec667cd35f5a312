// The HTTP server over real loopback sockets: deadlines for slow clients,
// limits, keep-alive, blocking handlers and closing.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/http_client.h"
#include "testing/eventually.h"

namespace dmk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A raw client socket, for sending exactly the bytes a test wants.
class RawClient {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that a
  // client that does not read holds up the server's writing early.
  // With `defer`, the socket is made but connects only in Connect().
  explicit RawClient(int port, int receive_buffer = 0, bool defer = false) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!defer) Connect();
  }
  void Connect() {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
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
  // Reads until what arrived satisfies `done`, the peer closes or `limit`
  // passes; returns what arrived.
  template <typename F>
  std::string ReadUntil(F done, absl::Duration limit = absl::Seconds(30), bool* closed = nullptr) {
    std::string out;
    const absl::Time deadline = absl::Now() + limit;
    bool ended = false;
    while (!done(out) && !ended && absl::Now() < deadline) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
      } else {
        out.append(buf, static_cast<size_t>(n));
      }
    }
    if (closed != nullptr) *closed = ended;
    return out;
  }
  // True once some bytes can be read, waiting up to `timeout`.
  bool Readable(absl::Duration timeout) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) > 0;
  }
  // True once the peer has closed (a read gives end of stream or an error).
  bool PeerClosed() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
  bool connected_ = false;
};

// For RawClient::ReadUntil: what arrived holds `text`.
auto Holds(std::string text) {
  return [text = std::move(text)](const std::string& got) { return absl::StrContains(got, text); };
}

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

TEST_F(HttpServerTest, BodyAndReplyDeadlinesCloseStalledClients) {
  HttpServerLimits limits;
  limits.read_body = absl::Milliseconds(300);
  limits.write_reply = absl::Milliseconds(300);
  const std::string big(32 << 20, 'x');
  std::atomic<int> handled{0};
  StartServer(
      [&](const Request& r, Response* w) {
        ++handled;
        w->body = r.path == "/big" ? big : "small";
      },
      limits);
  struct Case {
    const char* name;
    std::string request;
    int receive_buffer;
    int handled;  // handler calls the case adds
  } cases[] = {
      // A head that promises a body which never comes in full.
      {"unfinished body", "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc",
       0, 0},
      // A large reply the client never reads.
      {"unread reply", "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n", 4096, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled.load();
    const int accepted = server_->AcceptedConnectionsForTesting();
    RawClient client(server_->Port(), c.receive_buffer);
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_TRUE(testing::Eventually(
        [&] { return server_->AcceptedConnectionsForTesting() == accepted + 1; },
        absl::Seconds(30)));
    // Without the deadlines the connection, and the unsent reply, would
    // stay for as long as the client does.
    EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnectionsForTesting() == 0; },
                                    absl::Seconds(30)));
    bool closed = false;
    std::string got = client.ReadAll(absl::Seconds(30), &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(handled.load() - before, c.handled);
  }
}

TEST_F(HttpServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  HttpServerLimits limits;
  limits.max_connections = 3;
  limits.read_header = absl::Minutes(5);  // the idle ones stay for the whole test
  StartServer(Echo(), limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawClient>(server_->Port()));
  ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnectionsForTesting() == 3; },
                                  absl::Seconds(30)));
  RawClient extra(server_->Port());
  ASSERT_TRUE(extra.connected());  // the kernel accepts it; the server closes it
  extra.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(extra.ReadAll(absl::Seconds(30), &closed), "");
  EXPECT_TRUE(closed);
  // Once a place is free, requests are served again.
  idle.pop_back();
  ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnectionsForTesting() == 2; },
                                  absl::Seconds(30)));
  absl::StatusOr<ClientResponse> ok = Get("/after");
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_THAT(ok->body, StartsWith("GET /after 0"));
}

TEST_F(HttpServerTest, AcceptWaitsWhileDescriptorsRunOut) {
#ifdef DMK_SANITIZE_UNDEFINED
  // The undefined-behaviour checker opens a pipe to see whether an object's
  // memory is readable; with no descriptor left it reports every first
  // virtual call as made on a bad object. The normal and thread-checked runs
  // cover this case.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour checker";
#endif
  StartServer(Echo());
  RawClient waiting(server_->Port(), 0, /*defer=*/true);
  // Let no new descriptor be opened: the lowest free number is the limit.
  rlimit old = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int failures_before = server_->AcceptFailuresForTesting();
  // The connection waits in the kernel; every accept of it fails.
  waiting.Connect();
  if (!waiting.connected() || !waiting.Send("GET /late HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
    setrlimit(RLIMIT_NOFILE, &old);
    FAIL() << "could not connect";
  }
  absl::SleepFor(absl::Seconds(1));
  const int failures = server_->AcceptFailuresForTesting() - failures_before;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // A retry at once would fail thousands of times in that second.
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 50);
  // With descriptors back, the waiting connection is served.
  EXPECT_THAT(waiting.ReadUntil(Holds("GET /late 0")), HasSubstr("GET /late 0"));
}

TEST_F(HttpServerTest, StrictFramingAndExpectContinue) {
  StartServer(Echo());
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // the start of the answer
  } cases[] = {
      {"chunked",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"chunked then identity",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"gzip", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
      {"chunked twice",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400"},
      {"two lengths",
       "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400"},
      {"same length twice",
       "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request));
    bool closed = false;
    std::string got = client.ReadUntil(Holds("\r\n\r\n"), absl::Seconds(30), &closed);
    EXPECT_THAT(got, StartsWith(c.reply));
    if (absl::StartsWith(c.reply, "HTTP/1.1 400")) {
      // Refused before the handler ran, and the connection is closed.
      if (!closed) got += client.ReadAll(absl::Seconds(30), &closed);
      EXPECT_THAT(got, Not(HasSubstr("POST /c")));
      EXPECT_TRUE(closed);
    }
  }
  // The client waits for "100 Continue" before it sends the body.
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Send(
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(client.Readable(absl::Seconds(30)));
  EXPECT_EQ(client.ReadUntil(Holds("\r\n\r\n")), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("abc"));
  EXPECT_THAT(client.ReadUntil(Holds("POST /e 3")), HasSubstr("POST /e 3"));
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
