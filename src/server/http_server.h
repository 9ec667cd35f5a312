// The HTTP/1.1 server: asynchronous connections on one I/O thread (an idle or
// slow client holds a socket, never a thread), a 10-second deadline for each
// request head, and handlers run on the growing WorkPool.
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
  size_t header_bytes = 16 * 1024;                 // larger heads are refused
  size_t body_bytes = 200000;  // longer bodies reach the handler cut, with body_too_large set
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

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dmk

#endif  // DMK_SERVER_HTTP_SERVER_H_
