// Calling an endpoint handler in-process as the page would, and reading its
// JSON reply. The request conventions live here once: a POST carries X-DMK
// "1", the caller is on loopback (127.0.0.1:50000), and a login endpoint gets
// a session with the given Remote Admin password.
#ifndef DMK_TESTING_ENDPOINT_CALL_H_
#define DMK_TESTING_ENDPOINT_CALL_H_

#include <string>

#include "absl/time/clock.h"
#include "config/json_util.h"
#include "gtest/gtest.h"
#include "server/http_types.h"
#include "server/session.h"

namespace dmk::testing {

struct Reply {
  int status = 0;
  Json body;         // the parsed reply (null when it was not JSON)
  std::string text;  // the reply as written, without its line end
  // The "error" member, or "<no error>".
  std::string error() const {
    return body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : "<no error>";
  }
};

// An endpoint behind the login wrapper, and one that is not (setup).
using SessionEndpoint = void (*)(const Request&, Response*, const session&);
using OpenEndpoint = void (*)(const Request&, Response*);

// The request the page sends: `method` with `body`, from loopback, with X-DMK.
inline Request PageRequest(const std::string& method, const std::string& body) {
  Request r;
  r.method = method;
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("X-DMK", "1");
  r.body = body;
  return r;
}

// The reply written to `w`; a reply that is not JSON fails the test.
inline Reply ReplyOf(const Response& w) {
  Reply reply;
  reply.status = w.status;
  reply.text = std::string(w.text());
  if (!reply.text.empty() && reply.text.back() == '\n') reply.text.pop_back();
  absl::StatusOr<Json> parsed = ParseJson(w.text());
  EXPECT_TRUE(parsed.ok()) << w.text();
  if (parsed.ok()) reply.body = *parsed;
  return reply;
}

inline Reply CallEndpoint(SessionEndpoint endpoint, const std::string& body,
                          const std::string& method = "POST", const std::string& password = "pw") {
  Response w;
  endpoint(PageRequest(method, body), &w, session{password, absl::Now()});
  return ReplyOf(w);
}

inline Reply CallEndpoint(OpenEndpoint endpoint, const std::string& body,
                          const std::string& method = "POST") {
  Response w;
  endpoint(PageRequest(method, body), &w);
  return ReplyOf(w);
}

}  // namespace dmk::testing

#endif  // DMK_TESTING_ENDPOINT_CALL_H_
