/*
 * Parses an http or https address into host, port, path and Host header, then makes one GET on a
 * private io_context over plain TCP or verified TLS, and maps the HTTP status and JSON body to a
 * status. Exchange chains resolve, connect, an optional handshake, the write and a piecewise read
 * as nested callbacks. Each step records its stage name, so time-outs and errors say where they
 * stopped. The same time limit sets both the stream's expiry and run_for, and ghGet is the test
 * entry with the fixed 12-second limit.
 */
#include "heartbeat/gh_get.h"

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "boost/asio.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "boost/beast/ssl.hpp"
#include "config/config.h"

namespace dmk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// host is bare for resolving, SNI and the certificate check; host_header keeps the authority as
// written, brackets and port included.
struct Target {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
  std::string path;
  std::string host_header;
};

absl::StatusOr<Target> ParseUrl(const std::string& url) {
  Target t;
  absl::string_view rest = url;
  if (absl::StartsWithIgnoreCase(rest, "https://")) {
    rest.remove_prefix(8);
    t.port = "443";
  } else if (absl::StartsWithIgnoreCase(rest, "http://")) {
    rest.remove_prefix(7);
    t.tls = false;
    t.port = "80";
  } else {
    return absl::InvalidArgumentError(absl::StrCat("unsupported address \"", url, "\""));
  }
  const size_t slash = rest.find('/');
  absl::string_view authority = rest.substr(0, slash);
  // The path keeps any query; an address with no slash asks for "/".
  t.path = slash == absl::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.host_header = std::string(authority);
  if (absl::StrContains(authority, '@')) {
    return absl::InvalidArgumentError(absl::StrCat("unsupported address \"", url, "\""));
  }
  absl::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const size_t end = authority.find(']');
    if (end == absl::string_view::npos) {
      return absl::InvalidArgumentError(absl::StrCat("bad address \"", url, "\""));
    }
    host = authority.substr(1, end - 1);
    absl::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return absl::InvalidArgumentError(absl::StrCat("bad address \"", url, "\""));
      t.port = std::string(after.substr(1));
    }
  } else if (size_t colon = authority.find(':'); colon != absl::string_view::npos) {
    host = authority.substr(0, colon);
    t.port = std::string(authority.substr(colon + 1));
  }
  int port = 0;
  if (host.empty() || !absl::SimpleAtoi(t.port, &port) || port < 1 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("bad address \"", url, "\""));
  }
  // Checked over the whole address, path included, so no space, control byte or DEL reaches the
  // request line.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return absl::InvalidArgumentError(absl::StrCat("bad address \"", url, "\""));
    }
  }
  t.host = std::string(host);
  return t;
}

// One exchange on `stream`, driven by `ioc` until done or until the deadline.
// Everything runs on this thread; the stream's expiry bounds each step and
// run_for bounds the whole, name resolution included.
template <typename Stream>
absl::StatusOr<http::response<http::string_body>> Exchange(asio::io_context& ioc, Stream& stream,
                                                           const Target& t,
                                                           absl::Duration timeout) {
  tcp::resolver resolver(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, absl::StrCat(kDisplayName, "/", kVersion));
  req.set(http::field::accept, "application/vnd.github+json");
  req.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  // Headers are capped at 64 KiB, separately from the body cap.
  parser.header_limit(64 * 1024);
  parser.body_limit(kGhBodyLimit);
  beast::error_code result;
  const char* stage = "resolve";
  bool finished = false;

  // One time limit in microseconds, used both for the stream's expiry and for run_for below.
  const auto expiry = std::chrono::microseconds(absl::ToInt64Microseconds(timeout));
  // Set once before the first step, so connect, handshake, write and reads share one deadline;
  // name resolution is bounded by run_for alone.
  beast::get_lowest_layer(stream).expires_after(expiry);
  // The answer is read piece by piece so that its size is checked as it
  // grows: a declared or actual body past the cap ends the exchange.
  std::function<void()> read = [&] {
    stage = "read";
    http::async_read_some(stream, buffer, parser, [&](beast::error_code ec, size_t) {
      // Both the declared Content-Length (once headers are in) and the body gathered so far are
      // compared with the cap, so an oversized answer stops early.
      const bool too_large =
          (parser.is_header_done() && parser.content_length().value_or(0) > kGhBodyLimit) ||
          parser.get().body().size() > kGhBodyLimit;
      if (too_large) ec = http::error::body_limit;
      // Any error or a complete message ends the chain; otherwise the next piece is read.
      if (ec || parser.is_done()) {
        result = ec;
        finished = true;
        return;
      }
      read();
    });
  };
  auto write = [&] {
    stage = "send";
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) {
        result = ec;
        finished = true;
        return;
      }
      read();
    });
  };
  resolver.async_resolve(
      t.host, t.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) {
          result = ec;
          finished = true;
          return;
        }
        stage = "connect";
        beast::get_lowest_layer(stream).async_connect(
            results, [&](beast::error_code ec, const tcp::endpoint&) {
              if (ec) {
                result = ec;
                finished = true;
                return;
              }
              // Chosen at compile time: plain TCP goes straight to the write, TLS shakes hands
              // first.
              if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                write();
              } else {
                stage = "TLS handshake";
                stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
                  if (ec) {
                    result = ec;
                    finished = true;
                    return;
                  }
                  write();
                });
              }
            });
      });
  // Runs every handler on this thread until the chain ends or the time limit passes.
  ioc.run_for(expiry);
  // Still unfinished means the limit passed with work pending; the stage tells which step hung.
  if (!finished) {
    ioc.stop();
    return absl::DeadlineExceededError(
        absl::StrFormat("could not reach %s: no answer within %d seconds (%s)", t.host,
                        absl::ToInt64Seconds(timeout), stage));
  }
  // The stream's own expiry fired inside a step: the same user-facing time-out text.
  if (result == beast::error::timeout) {
    return absl::DeadlineExceededError(
        absl::StrFormat("could not reach %s: no answer within %d seconds (%s)", t.host,
                        absl::ToInt64Seconds(timeout), stage));
  }
  if (result == http::error::body_limit) {
    return absl::ResourceExhaustedError(absl::StrFormat("the answer of %s is larger than %d MiB",
                                                        t.host, kGhBodyLimit / (1024 * 1024)));
  }
  // A body with no length ends when the connection closes; put_eof tells the parser, and if it
  // accepts the end, the exchange counts as a success.
  if (result &&
      (result == http::error::end_of_stream || result == ssl::error::stream_truncated ||
       result == asio::error::eof) &&
      parser.is_header_done() && !parser.is_done()) {
    // A body that runs to the end of the connection.
    beast::error_code eof;
    parser.put_eof(eof);
    if (!eof) result = {};
  }
  if (result) {
    return absl::UnavailableError(
        absl::StrFormat("could not reach %s: %s: %s", t.host, stage, result.message()));
  }
  if (!parser.is_done()) {
    return absl::UnavailableError(absl::StrFormat("could not reach %s: incomplete answer", t.host));
  }
  // Moves the parsed response out of the parser.
  return parser.release();
}

// A concurrency hint of 1 matches the single thread that runs the context.
absl::StatusOr<http::response<http::string_body>> Fetch(const Target& t, absl::Duration timeout) {
  asio::io_context ioc(1);
  if (!t.tls) {
    beast::tcp_stream stream(ioc);
    return Exchange(ioc, stream, t, timeout);
  }
  ssl::context ctx(ssl::context::tls_client);
  // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR override it).
  ctx.set_default_verify_paths();
  // Together with host_name_verification this demands a chain to a trusted root and a certificate
  // naming t.host.
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  beast::error_code ec;
  // make_address only tests whether the host is an IP literal; SNI is sent only for names.
  asio::ip::make_address(t.host, ec);
  if (ec) {  // a name, not an address literal: send it for SNI
    if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
      return absl::InternalError(
          absl::StrFormat("could not reach %s: cannot set the server name", t.host));
    }
  }
  return Exchange(ioc, stream, t, timeout);
}

}  // namespace

// 403 and 429 become ResourceExhausted, other non-200 statuses Unavailable, and an unparsable body
// DataLoss; `target` is written only on success.
absl::Status GhGetWithTimeoutForTesting(const std::string& url, Json* target,
                                        absl::Duration timeout) {
  absl::StatusOr<Target> t = ParseUrl(url);
  if (!t.ok()) return t.status();
  absl::StatusOr<http::response<http::string_body>> resp = Fetch(*t, timeout);
  if (!resp.ok()) return resp.status();
  const int status = static_cast<int>(resp->result_int());
  if (status == 403 || status == 429) {
    return absl::ResourceExhaustedError("GitHub limit reached, try again later");
  }
  if (status != 200) return absl::UnavailableError(absl::StrFormat("GitHub answered %d", status));
  absl::StatusOr<Json> doc = ParseJson(resp->body());
  if (!doc.ok()) {
    return absl::DataLossError(
        absl::StrCat("could not read GitHub's answer: ", doc.status().message()));
  }
  *target = std::move(*doc);
  return absl::OkStatus();
}

// The fixed 12-second limit.
absl::Status ghGet(const std::string& url, Json* target) {
  return GhGetWithTimeoutForTesting(url, target, kGhTimeout);
}

}  // namespace dmk
