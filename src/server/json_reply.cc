/*
 * Builds JSON replies with fixed headers and decodes request bodies; the three writers share
 * JSONHead for status and headers and differ only in where the body text comes from.
 */
#include "server/json_reply.h"

#include <utility>

#include "absl/strings/ascii.h"

namespace dmk {

void writeJSON(Response* w, int status, const Json& value) {
  writeJSONText(w, status, EncodeJson(value));
}

namespace {
void JSONHead(Response* w, int status) {
  w->status = status;
  w->headers.Set("Content-Type", "application/json; charset=utf-8");
  w->headers.Set("Cache-Control", "no-store");
}
}  // namespace

void writeJSONText(Response* w, int status, std::string text) {
  JSONHead(w, status);
  w->body = std::move(text);
  // The line end is added here, so writeJSON and fail also end with one; writeJSONKept expects it
  // already in the kept text.
  w->body += '\n';
}

void writeJSONKept(Response* w, int status, std::shared_ptr<const std::string> text) {
  JSONHead(w, status);
  w->body.clear();
  w->kept_body = std::move(text);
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
  // Checked before parsing so a whitespace-only body gives the same "EOF" error as an empty one.
  if (absl::StripAsciiWhitespace(r.body).empty()) return absl::InvalidArgumentError("EOF");
  absl::StatusOr<Json> value = ParseFirstJson(r.body);
  if (!value.ok()) return value.status();
  return target.Decode(*std::move(value), JsonFields::Mode::kStrict);
}

}  // namespace dmk
