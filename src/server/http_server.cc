#include "server/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <list>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "boost/asio.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "server/work_pool.h"

namespace dmk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The one I/O thread of the HTTP servers (the HTTP client runs its own). It
// is started on first use and runs until the process ends.
asio::io_context& IoContext() {
  static asio::io_context* ioc = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *ioc;
}

std::chrono::microseconds Chrono(absl::Duration d) {
  return std::chrono::microseconds(absl::ToInt64Microseconds(d));
}

// Why a request head may not be served, or nothing. Bodies are framed only by
// Content-Length or by "chunked" alone: any other transfer coding (such as
// "chunked, identity", which the parser would read as no body at all, leaving
// the chunks to be read as the next request) is refused, and so is a second
// Host header, which would let a request name two hosts to the guard.
// Differing Content-Length values are refused by the parser itself.
template <typename Message>
const char* HeadProblem(const Message& msg) {
  size_t hosts = 0;
  size_t codings = 0;
  for (const auto& field : msg) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) {
      ++codings;
      const beast::string_view v = field.value();
      const absl::string_view coding =
          absl::StripAsciiWhitespace(absl::string_view(v.data(), v.size()));
      if (!beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked")) {
        return "Bad Request: unsupported Transfer-Encoding";
      }
    }
  }
  if (codings > 1) return "Bad Request: unsupported Transfer-Encoding";
  if (hosts > 1) return "Bad Request: more than one Host header";
  if (hosts == 0 && msg.version() >= 11) return "Bad Request: missing required Host header";
  return nullptr;
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) return absl::StrFormat("[%s]:%d", addr, ep.port());
  return absl::StrFormat("%s:%d", addr, ep.port());
}

class Connection;

}  // namespace

// Everything a server shares with its connections. The acceptor, the connection
// list, the back-off timer and `closed` are touched only on the I/O thread,
// which is their lock.
struct HttpServer::State {
  State() : acceptor(IoContext()), backoff(IoContext()) {}
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::atomic<int> accept_failures{0};
  std::atomic<int> accepted{0};
  HttpHandler handler;
  HttpServerLimits limits;
  std::string address;
  int port = 0;
  bool closed = false;
  std::list<std::weak_ptr<Connection>> connections;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
      : stream_(std::move(socket)), server_(std::move(server)) {
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  void Start() { ReadHead(); }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits.header_bytes));
    // The body limit is applied once the head is in (see OnHead), so that an
    // over-long declared length still reaches the handler as "too large".
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline covers the whole head, however slowly it trickles in.
    stream_.expires_after(Chrono(server_->limits.read_header));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return FailRead(ec);
    if (const char* problem = HeadProblem(parser_->get())) return WriteSimple(400, problem);
    if (parser_->is_done()) return Dispatch(false);
    auto length = parser_->content_length();
    if (length.has_value() && *length > server_->limits.body_bytes) return Dispatch(true);
    parser_->body_limit(server_->limits.body_bytes);
    // One deadline covers the whole body, however slowly it trickles in.
    stream_.expires_after(Chrono(server_->limits.read_body));
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      return http::async_write(stream_, *cont,
                               [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                 if (ec) return self->Shutdown();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Dispatch(true);
    if (ec) return FailRead(ec);
    Dispatch(false);
  }

  void FailRead(beast::error_code ec) {
    if (ec == http::error::header_limit) return WriteSimple(431, "Request Header Fields Too Large");
    if (ec.category() == make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteSimple(400, "Bad Request");
    }
    Shutdown();  // end of stream, time-out or reset
  }

  void WriteSimple(int status, const std::string& text) {
    Response resp;
    resp.status = status;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = text + "\n";
    Write(std::move(resp), /*keep_alive=*/false);
  }

  void Dispatch(bool too_large) {
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    size_t cut = req->target.find_first_of("?#");
    req->path = req->target.substr(0, cut);
    req->version = static_cast<int>(msg.version());
    for (const auto& field : msg) {
      req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req->body = msg.body();
    req->body_too_large = too_large;
    req->remote_addr = remote_;
    bool keep_alive = msg.keep_alive() && !too_large;

    // No deadline while the handler runs; the reply sets its own.
    stream_.expires_never();
    WorkPool::Shared().Submit([self = shared_from_this(), req, keep_alive] {
      auto resp = std::make_shared<Response>();
      try {
        self->server_->handler(*req, resp.get());
      } catch (const std::exception&) {
        *resp = Response();
        resp->status = 500;
        resp->headers.Set("Content-Type", "text/plain; charset=utf-8");
        resp->body = "Internal Server Error\n";
      }
      asio::post(self->stream_.get_executor(),
                 [self, resp, keep_alive] { self->Write(std::move(*resp), keep_alive); });
    });
  }

  void Write(Response resp, bool keep_alive) {
    if (server_->closed) return Shutdown();
    if (std::shared_ptr<const std::string> kept = resp.kept_body; kept != nullptr) {
      // Sent straight from the kept bytes, which the write holds on to.
      auto out = std::make_shared<http::response<http::span_body<const char>>>();
      out->body() = {kept->data(), kept->size()};
      return Send(std::move(out), resp, std::move(kept), keep_alive);
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    out->body() = std::move(resp.body);
    Send(std::move(out), resp, nullptr, keep_alive);
  }

  template <typename Body>
  void Send(std::shared_ptr<http::response<Body>> out, const Response& resp,
            std::shared_ptr<const std::string> kept, bool keep_alive) {
    out->version(11);
    out->result(static_cast<unsigned>(resp.status));
    for (const auto& [name, value] : resp.headers.fields()) out->insert(name, value);
    out->keep_alive(keep_alive);
    out->prepare_payload();
    // A client that stops reading holds its socket and the unsent reply only
    // until this deadline.
    stream_.expires_after(Chrono(server_->limits.write_reply));
    http::async_write(
        stream_, *out,
        [self = shared_from_this(), out, kept, keep_alive](beast::error_code ec, size_t) {
          if (ec || !keep_alive) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream_.socket().close(ignored);
            return;
          }
          self->ReadHead();
        });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::State> server_;
  std::string remote_;
};

void Accept(std::shared_ptr<HttpServer::State> state) {
  state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (state->closed) return;
    if (ec) {
      ++state->accept_failures;
      if (OutOfDescriptors(ec)) {
        // Retrying at once would fail the same way while the pending
        // connection waits, spinning a core; wait for descriptors to free up.
        state->backoff.expires_after(Chrono(state->limits.accept_backoff));
        state->backoff.async_wait([state](beast::error_code) {
          if (!state->closed) Accept(state);
        });
        return;
      }
      return Accept(state);
    }
    state->connections.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    if (state->connections.size() >= state->limits.max_connections) {
      // Past the cap: closed at once, before any byte is read.
      socket.close(ec);
      return Accept(state);
    }
    ++state->accepted;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), state);
    state->connections.push_back(connection);
    connection->Start();
    Accept(state);
  });
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { Close(); }

absl::StatusOr<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port,
                                                               HttpServerLimits limits) {
  const std::string addr_text = absl::StrFormat("%s:%d", host, port);
  auto fail = [&](const char* op, const beast::error_code& ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return absl::UnavailableError(absl::StrFormat("listen tcp %s: %s: %s", addr_text, op, msg));
  };
  if (port < 0 || port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp %s: address %d: invalid port", addr_text, port));
  }
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return fail("lookup", ec);
  auto state = std::make_shared<State>();
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.max_connections =
        std::min<size_t>(limits.max_connections, std::max<size_t>(files.rlim_cur / 4, 1));
  }
  state->limits = limits;
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  state->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  state->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint bound = state->acceptor.local_endpoint(ec);
  state->port = bound.port();
  state->address = EndpointText(bound);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::string HttpServer::Address() const { return state_->address; }
int HttpServer::Port() const { return state_->port; }

void HttpServer::Serve(HttpHandler handler) {
  state_->handler = std::move(handler);
  asio::post(IoContext(), [state = state_] { Accept(state); });
}

void HttpServer::Close() {
  if (!state_) return;
  std::promise<void> done;
  asio::post(IoContext(), [state = state_, &done] {
    if (!state->closed) {
      state->closed = true;
      beast::error_code ec;
      state->acceptor.close(ec);
      state->backoff.cancel();
      for (auto& weak : state->connections) {
        if (auto s = weak.lock()) s->Shutdown();
      }
      state->connections.clear();
    }
    done.set_value();
  });
  done.get_future().wait();
}

int HttpServer::AcceptFailuresForTesting() const { return state_->accept_failures.load(); }

int HttpServer::AcceptedConnectionsForTesting() const { return state_->accepted.load(); }

int HttpServer::OpenConnectionsForTesting() const {
  std::promise<int> count;
  asio::post(IoContext(), [state = state_, &count] {
    int n = 0;
    for (const auto& weak : state->connections) n += weak.expired() ? 0 : 1;
    count.set_value(n);
  });
  return count.get_future().get();
}

}  // namespace dmk
