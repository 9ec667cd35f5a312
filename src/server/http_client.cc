/*
 * Sends one HTTP request and waits for the answer on a private single-threaded io_context.
 * Resolving, connecting, writing and reading run as a chain of callbacks; each starts the next
 * only on success and records an error in one shared result. stage names the step reached, so
 * errors and time-outs say where they stopped. The stream's deadline cancels whichever socket step
 * is pending, and run_for bounds the whole call.
 */
#include "server/http_client.h"

#include <optional>

#include "absl/strings/str_format.h"
#include "boost/asio.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"

namespace dmk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

absl::StatusOr<ClientResponse> HttpFetch(const ClientRequest& req, absl::Duration timeout) {
  asio::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  beast::flat_buffer buffer;
  http::request<http::string_body> out;
  http::response_parser<http::string_body> parser;
  // An answer whose body is over 64 MiB fails the read with a body-limit error.
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code result;
  const char* stage = "dial";

  out.method_string(req.method);
  out.target(req.target);
  out.version(11);
  for (const auto& [name, value] : req.headers.fields()) out.insert(name, value);
  if (!req.headers.Get("Host").has_value()) {
    out.set(http::field::host, absl::StrFormat("%s:%d", req.host, req.port));
  }
  out.set(http::field::connection, "close");
  out.body() = req.body;
  // Content-Length is set when there is a body, and for a POST even when the body is empty, where
  // it is 0.
  if (!req.body.empty() || req.method == "POST") out.prepare_payload();

  // The stream's deadline is a point in time: it bounds every step together.
  stream.expires_after(std::chrono::microseconds(absl::ToInt64Microseconds(timeout)));
  resolver.async_resolve(
      req.host, std::to_string(req.port),
      [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          result = ec;
          return;
        }
        stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            result = ec;
            return;
          }
          stage = "write";
          http::async_write(stream, out, [&](beast::error_code ec, size_t) {
            if (ec) {
              result = ec;
              return;
            }
            stage = "read";
            http::async_read(stream, buffer, parser,
                             [&](beast::error_code ec, size_t) { result = ec; });
          });
        });
      });
  // Resolving is not covered by the stream's deadline, so run_for bounds it. The extra second lets
  // the stream's own time-out end a socket step first and report it through result.
  ioc.run_for(std::chrono::microseconds(absl::ToInt64Microseconds(timeout + absl::Seconds(1))));
  if (!ioc.stopped()) {
    ioc.stop();
    return absl::DeadlineExceededError(absl::StrFormat("%s: timed out", stage));
  }
  // end_of_stream alone is not treated as an error here. When the server closed before any head
  // arrived, the check below reports "read: no answer".
  if (result && result != http::error::end_of_stream) {
    return absl::UnavailableError(absl::StrFormat("%s: %s", stage, result.message()));
  }
  if (!parser.is_header_done()) return absl::UnavailableError("read: no answer");
  ClientResponse resp;
  const auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    resp.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  resp.body = msg.body();
  return resp;
}

}  // namespace dmk
