#include "server/json_reply.h"

#include <utility>

#include "absl/strings/ascii.h"

namespace dmk {

void writeJSON(Response* w, int status, const Json& value) {
  writeJSONText(w, status, EncodeJson(value));
}

void writeJSONText(Response* w, int status, std::string text) {
  w->status = status;
  w->headers.Set("Content-Type", "application/json; charset=utf-8");
  w->headers.Set("Cache-Control", "no-store");
  w->body = std::move(text);
  w->body += '\n';
}

void fail(Response* w, int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  writeJSON(w, status, j);
}

absl::Status readBody(const Request& r, const JsonFields& target) {
  if (r.body_too_large || r.body.size() > kMaxBodyBytes) {
    return absl::InvalidArgumentError("http: request body too large");
  }
  if (absl::StripAsciiWhitespace(r.body).empty()) return absl::InvalidArgumentError("EOF");
  absl::StatusOr<Json> value = ParseFirstJson(r.body);
  if (!value.ok()) return value.status();
  return target.Decode(*std::move(value), JsonFields::Mode::kStrict);
}

}  // namespace dmk
