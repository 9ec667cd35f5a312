#include "admin/console.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "platform_linux/game_process.h"
#include "rat/rat.h"
#include "re2/re2.h"
#include "server/activity_log.h"
#include "server/json_reply.h"

namespace dmk {
namespace {

constexpr size_t kMaxCommandBytes = 200;

// The command as the activity log shows it: whatever follows a word that
// names a password, after a blank or an "=" (SET GamePassword secret,
// SET GamePassword=secret), is hidden, so that no password typed on the
// console ends up in the log.
std::string loggedCommand(const std::string& cmd) {
  static const auto* kPasswordWord =
      new re2::RE2(R"((?i)^(.*?[^\s=]*pass[^\s=]*(?:\s*=)?)\s*\S.*$)");
  std::string head;
  if (re2::RE2::FullMatch(cmd, *kPasswordWord, &head)) return head + " (hidden)";
  return cmd;
}

}  // namespace

void consoleEndpoint(const Request& r, Response* w, const session& s) {
  std::string cmd;
  if (!readBody(r, JsonFields().Text("cmd", &cmd)).ok()) {
    fail(w, 400, "Invalid request");
    return;
  }
  for (char& ch : cmd) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = ' ';
  }
  cmd = std::string(absl::StripAsciiWhitespace(cmd));
  if (cmd.empty() || cmd.size() > kMaxCommandBytes) {
    fail(w, 400, "Type a command, for example PLAYER LIST");
    return;
  }
  // The program keeps the connection itself; these would only disturb it.
  static const auto* kConnectionWord = new re2::RE2(R"((?i)^\s*(QUIT|OPEN|CLOSE)\b)");
  if (re2::RE2::PartialMatch(cmd, *kConnectionWord)) {
    fail(w, 400, "The connection is managed by Dunmark; QUIT and OPEN are not needed here");
    return;
  }
  if (joPIDs().empty()) {
    fail(w, 409, "Joint Operations is not running. Start the server first.");
    return;
  }
  absl::StatusOr<std::vector<std::string>> replies = rat(s.pw, {cmd});
  if (!replies.ok()) {
    fail(w, 502, std::string(replies.status().message()));
    return;
  }
  if (replies->size() != 1) {
    fail(w, 502, "Remote Admin returned the wrong number of replies");
    return;
  }
  logf(LogKind::kInfo, "Console: %s", loggedCommand(cmd));
  Json reply = Json::object();
  reply["answer"] = (*replies)[0];
  writeJSON(w, 200, reply);
}

}  // namespace dmk
