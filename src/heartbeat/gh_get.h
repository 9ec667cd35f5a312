// One request to the GitHub REST API (or the address DMK_GH_API names):
// HTTPS with the server's certificate and host name checked against the
// system's trust store, SNI, one 12-second limit for the whole exchange and
// a cap on the answer's size.
#ifndef DMK_HEARTBEAT_GH_GET_H_
#define DMK_HEARTBEAT_GH_GET_H_

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "config/json_util.h"

namespace dmk {

inline constexpr absl::Duration kGhTimeout = absl::Seconds(12);
inline constexpr size_t kGhBodyLimit = 4 * 1024 * 1024;

// GETs `url` (https://host[:port]/path, or http:// for a local stand-in)
// with the headers User-Agent "Dunmark/1.0.0-beta.1" and Accept
// "application/vnd.github+json" and decodes a 200 answer into `target`.
// 403 and 429: "GitHub limit reached, try again later"; other statuses:
// "GitHub answered N"; a request that cannot be made fails with the reason.
absl::Status ghGet(const std::string& url, Json* target);

// The same with another time limit. For tests only.
absl::Status GhGetWithTimeoutForTesting(const std::string& url, Json* target,
                                        absl::Duration timeout);

}  // namespace dmk

#endif  // DMK_HEARTBEAT_GH_GET_H_
