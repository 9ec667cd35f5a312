/*
 * Copies settings kept by an earlier program into this program's configuration, but only before
 * the first setup is finished and only when DMK_DATA is unset. ReadOldMessages turns the messages
 * JSON into an OldMessages value, or into nothing. importOld reads the rotation text and the
 * messages first, then applies both in one updateConf call and ignores any failure of that call.
 */
#include "platform_linux/import_old.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "config/config.h"
#include "config/json_util.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

struct OldMessages {
  bool enabled = false;
  int64_t interval = 0;
  std::vector<std::string> messages;
};

std::optional<OldMessages> ReadOldMessages(const std::string& home) {
  absl::StatusOr<std::string> text = ReadFile(JoinPath(home, "brennock/berichten.json"));
  if (!text.ok()) return std::nullopt;
  absl::StatusOr<Json> json = ParseJson(*text);
  if (!json.ok()) return std::nullopt;
  OldMessages m;
  absl::Status s = JsonFields()
                       .Bool("enabled", &m.enabled)
                       .Int("interval", &m.interval)
                       .TextList("messages", &m.messages)
                       .Decode(*json, JsonFields::Mode::kStrict);
  // A file without messages counts as absent, so it never clears or switches off the current
  // message settings.
  if (!s.ok() || m.messages.empty()) return std::nullopt;
  return m;
}

}  // namespace

void importOld() {
  if (getConf().SetupDone) return;
  const char* data = std::getenv("DMK_DATA");
  if (data != nullptr && data[0] != '\0') return;
  const std::string home = HomeDir();
  // The files are read before the change so that nothing blocks under the
  // settings lock.
  std::vector<std::string> rotation;
  // Each line is trimmed, CR included, and blank lines are dropped: the text " a\r\n\nb" gives the
  // rotation a, b.
  if (absl::StatusOr<std::string> text = ReadFile(JoinPath(home, "jo-rotatie.txt")); text.ok()) {
    for (absl::string_view line : absl::StrSplit(*text, '\n')) {
      absl::string_view trimmed = absl::StripAsciiWhitespace(line);
      if (!trimmed.empty()) rotation.emplace_back(trimmed);
    }
  }
  std::optional<OldMessages> msgs = ReadOldMessages(home);
  updateConf([&](Config& c) {
    // An existing rotation is never extended or replaced, while imported messages replace all
    // three message fields together.
    if (c.Rotation.empty()) c.Rotation.insert(c.Rotation.end(), rotation.begin(), rotation.end());
    if (msgs.has_value()) {
      c.MsgEnabled = msgs->enabled;
      c.MsgInterval = msgs->interval;
      c.Messages = msgs->messages;
    }
  }).IgnoreError();
}

}  // namespace dmk
