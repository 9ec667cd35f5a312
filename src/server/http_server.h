// The HTTP/1.1 server: asynchronous connections on one I/O thread (an idle or
// slow client holds a socket, never a thread), deadlines for each request
// head, body and reply, a cap on open connections, strict request framing,
// and handlers run on the growing WorkPool.
#ifndef DMK_SERVER_HTTP_SERVER_H_
#define DMK_SERVER_HTTP_SERVER_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "server/http_types.h"

namespace dmk {

struct HttpServerLimits {
  absl::Duration read_header = absl::Seconds(10);  // whole request head, from its first wait
  absl::Duration read_body = absl::Seconds(30);    // whole body, from the end of the head
  absl::Duration write_reply = absl::Seconds(30);  // whole reply, from its first byte
  size_t header_bytes = 16 * 1024;                 // larger heads are refused
  size_t body_bytes = 200000;  // longer bodies reach the handler cut, with body_too_large set
  // Open connections at most; a connection accepted past it is closed at once.
  // Kept well below the usual limit of 1024 descriptors (and at most a
  // quarter of the process's own limit), so a flood of clients never takes
  // the descriptors that files, the game process and Remote Admin need.
  size_t max_connections = 200;
  // Pause before accepting again after accept failed for lack of descriptors
  // or memory (an immediate retry would fail the same way, in a busy loop).
  absl::Duration accept_backoff = absl::Milliseconds(200);
};

class HttpServer {
 public:
  // Binds and listens on `host`:`port` (IPv4). Errors read
  // "listen tcp 127.0.0.1:8787: bind: address already in use".
  static absl::StatusOr<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port,
                                                            HttpServerLimits limits = {});
  ~HttpServer();  // closes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address in host:port form ("127.0.0.1:8787").
  std::string Address() const;
  int Port() const;

  // Starts accepting connections and serving them with `handler`. Returns at once.
  void Serve(HttpHandler handler);

  // Closes the listener and every open connection at once. Handlers still
  // running finish, but their replies go nowhere. Idempotent.
  void Close();

  // Accepts that failed since Listen, and the connections open now. For
  // tests only.
  int AcceptFailuresForTesting() const;
  int AcceptedConnectionsForTesting() const;
  int OpenConnectionsForTesting() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dmk

#endif  // DMK_SERVER_HTTP_SERVER_H_
