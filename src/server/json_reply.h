// The JSON side of every endpoint: writing a reply (HTML-safe escapes, record
// members in declared order) and reading a request body into a record.
#ifndef DMK_SERVER_JSON_REPLY_H_
#define DMK_SERVER_JSON_REPLY_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "config/json_util.h"
#include "server/http_types.h"

namespace dmk {

// Writes `value` as one JSON text and a line end, with the given status,
// Content-Type "application/json; charset=utf-8" and Cache-Control "no-store".
void writeJSON(Response* w, int status, const Json& value);

// The same for a JSON text already encoded (without the line end).
void writeJSONText(Response* w, int status, std::string text);

// The same for an encoded JSON text kept between replies, line end included;
// it is sent as it is, without a copy.
void writeJSONKept(Response* w, int status, std::shared_ptr<const std::string> text);

// Writes {"error": message} with the given status.
void fail(Response* w, int status, const std::string& message);

// Decodes the first JSON value of the body into `target`. Member names match
// the fields in any ASCII letter case, unknown members are ignored and text
// after the first value is not read. An empty, malformed or over-long body, or
// a member of the wrong JSON type, is an error.
absl::Status readBody(const Request& r, const JsonFields& target);

}  // namespace dmk

#endif  // DMK_SERVER_JSON_REPLY_H_
