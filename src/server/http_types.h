// Plain request and response records that endpoint handlers work with, so
// that only the HTTP layer itself (http_server, http_client) sees Boost.Beast.
#ifndef DMK_SERVER_HTTP_TYPES_H_
#define DMK_SERVER_HTTP_TYPES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dmk {

// The largest request body the server reads and an endpoint accepts.
inline constexpr size_t kMaxBodyBytes = 200000;

// Header fields in arrival order; names compare without regard to case.
class HeaderList {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one with `value`.
  void Set(const std::string& name, std::string value);
  // The first field of that name.
  std::optional<std::string> Get(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", ... exactly as sent
  std::string target;  // the request target as sent, query included
  std::string path;    // the target without query or fragment
  int version = 11;    // 10 or 11
  HeaderList headers;
  std::string body;
  bool body_too_large = false;  // the body went past the reader's limit and was cut
  std::string remote_addr;      // "127.0.0.1:53211", "[::1]:53211"; empty when unknown
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body kept elsewhere between replies (a kept document, the page), sent
  // instead of `body` and without a copy when set.
  std::shared_ptr<const std::string> kept_body;

  // The body that goes out.
  std::string_view text() const { return kept_body != nullptr ? *kept_body : body; }
};

using HttpHandler = std::function<void(const Request&, Response*)>;

}  // namespace dmk

#endif  // DMK_SERVER_HTTP_TYPES_H_
