// A small blocking HTTP/1.1 client for talking to another copy of the program
// (the single-instance ping) and for the tests. One overall deadline covers
// connecting, sending and reading the answer.
#ifndef DMK_SERVER_HTTP_CLIENT_H_
#define DMK_SERVER_HTTP_CLIENT_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "server/http_types.h"

namespace dmk {

struct ClientRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";  // numeric address or name to connect to
  int port = 80;
  std::string target = "/";
  HeaderList headers;  // a Host field is added when absent
  std::string body;
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
};

// Sends one request on a fresh connection and reads the whole answer.
absl::StatusOr<ClientResponse> HttpFetch(const ClientRequest& req, absl::Duration timeout);

}  // namespace dmk

#endif  // DMK_SERVER_HTTP_CLIENT_H_
