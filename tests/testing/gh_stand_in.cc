/*
 * Runs one background thread that accepts loopback connections one at a time and answers each with
 * one HTTP response from a table of targets, over TLS when a certificate is given. Set, Hold,
 * Requests and ClearRequests share that table, the hold flag and the request log with the thread
 * under mu_. Each request is recorded before the hold is checked, so a test can see it arrive
 * while its answer waits. The destructor sets stop_, clears hold_ and shuts down the listening
 * socket to wake accept before it joins the thread.
 */
#include "testing/gh_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "absl/strings/str_cat.h"
#include "boost/asio.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "config/json_util.h"

namespace dmk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

GhStandIn::GhStandIn(const std::string& cert_pem, const std::string& key_pem)
    : cert_pem_(cert_pem), key_pem_(key_pem) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // With no port set, the kernel picks one, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last because Loop reads listen_fd_, and the certificate members must already be set.
  thread_ = std::thread([this] { Loop(); });
}

GhStandIn::~GhStandIn() {
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
    // Clearing hold_ releases a request waiting in Await; without this, join could wait forever.
    hold_ = false;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listen_fd_);
}

std::string GhStandIn::base() const {
  // With TLS the address is a host name, since a client sends a TLS server name only for a name
  // and not for an IP address.
  return cert_pem_.empty() ? absl::StrCat("http://127.0.0.1:", port_)
                           : absl::StrCat("https://localhost:", port_);
}

void GhStandIn::Set(const std::string& target, GhAnswer answer) {
  absl::MutexLock lock(&mu_);
  // The key is the exact request target, query string included; a second Set replaces the first.
  answers_[target] = std::move(answer);
}

void GhStandIn::Hold(bool hold) {
  absl::MutexLock lock(&mu_);
  hold_ = hold;
}

std::vector<GhRequest> GhStandIn::Requests() {
  absl::MutexLock lock(&mu_);
  // Returns a copy, so callers use it without holding mu_.
  return requests_;
}

std::vector<std::string> GhStandIn::Targets() {
  std::vector<std::string> out;
  for (const GhRequest& r : Requests()) out.push_back(r.target);
  return out;
}

void GhStandIn::ClearRequests() {
  absl::MutexLock lock(&mu_);
  requests_.clear();
}

void GhStandIn::Loop() {
  asio::io_context ioc;
  std::optional<ssl::context> ctx;
  if (!cert_pem_.empty()) {
    ctx.emplace(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert_pem_));
    ctx->use_private_key(asio::buffer(key_pem_), ssl::context::pem);
  }
  for (;;) {
    // Connections are served one after another, so while a request is held, later connections wait
    // in the listen backlog.
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    {
      absl::MutexLock lock(&mu_);
      // After shutdown, accept fails and stop_ tells that apart from a passing failure, which is
      // retried.
      if (stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
    }
    if (fd < 0) continue;
    tcp::socket sock(ioc);
    beast::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec) continue;

    auto serve = [this](auto& stream, const std::string& server_name) {
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(stream, buf, req, ec);
      if (ec) return;
      GhAnswer answer{404, R"({"message":"Not Found"})"};
      {
        absl::MutexLock lock(&mu_);
        // A missing header is recorded as an empty string.
        requests_.push_back({std::string(req.target()), std::string(req[http::field::user_agent]),
                             std::string(req[http::field::accept]), server_name});
        auto released = [this] {
          mu_.AssertHeld();
          return !hold_;
        };
        // Await gives up mu_ while waiting, so Hold(false) from the test thread can get the lock.
        mu_.Await(absl::Condition(&released));
        auto it = answers_.find(std::string(req.target()));
        if (it != answers_.end()) answer = it->second;
      }
      // 11 is HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      res.set(http::field::content_type, "application/json; charset=utf-8");
      // Each connection carries one request, so the client is told not to reuse it.
      res.set(http::field::connection, "close");
      res.body() = answer.body;
      res.prepare_payload();
      http::write(stream, res, ec);
    };
    if (ctx.has_value()) {
      ssl::stream<tcp::socket> stream(std::move(sock), *ctx);
      stream.handshake(ssl::stream_base::server, ec);
      // Null when the client sent no server name; it is recorded as empty.
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      // On a failed handshake nothing is read or recorded, but the socket is still closed.
      if (!ec) serve(stream, sni != nullptr ? sni : "");
      beast::error_code ignored;
      stream.next_layer().close(ignored);
    } else {
      serve(sock, "");
      sock.close(ec);
    }
  }
}

std::string RepoList(const std::vector<std::string>& names) {
  Json list = Json::array();
  // Every repository gets id 1 and private false.
  for (const std::string& n : names) list.push_back({{"id", 1}, {"name", n}, {"private", false}});
  return list.dump();
}

std::string Release(const std::string& tag, const std::string& url,
                    const std::vector<std::string>& assets) {
  Json a = Json::array();
  for (const std::string& n : assets) a.push_back({{"name", n}, {"size", 1000}});
  return Json{{"tag_name", tag}, {"html_url", url}, {"draft", false}, {"assets", a}}.dump();
}

}  // namespace dmk::testing
