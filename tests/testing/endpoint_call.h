// Calling an endpoint handler in-process as a logged-in page would, and
// reading its JSON reply.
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
  Json body;
  // The "error" member, or "<no error>".
  std::string error() const {
    return body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : "<no error>";
  }
};

using SessionEndpoint = void (*)(const Request&, Response*, const session&);

inline Reply CallEndpoint(SessionEndpoint endpoint, const std::string& body,
                          const std::string& method = "POST") {
  Request r;
  r.method = method;
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("X-DMK", "1");
  r.body = body;
  Response w;
  endpoint(r, &w, session{"pw", absl::Now()});
  Reply reply;
  reply.status = w.status;
  absl::StatusOr<Json> parsed = ParseJson(w.body);
  EXPECT_TRUE(parsed.ok()) << w.body;
  if (parsed.ok()) reply.body = *parsed;
  return reply;
}

}  // namespace dmk::testing

#endif  // DMK_TESTING_ENDPOINT_CALL_H_
