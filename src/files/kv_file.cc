#include "files/kv_file.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "files/game_file_write.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"
#include "re2/re2.h"

namespace dmk {
namespace {

constexpr size_t kBackupsKept = 5;

// A setting line: indent, key, separator, value (quoted preferred), rest.
// Latin-1 mode makes every byte one character, so bytes that are not valid
// UTF-8 (common in files written on Windows) are matched like any other.
const re2::RE2& SettingLine() {
  static const re2::RE2* re = [] {
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"re(^(\s*)([A-Za-z_][A-Za-z0-9_]*)(\s*=\s*)("[^"]*"|[^\s/;]*)(.*)$)re",
                        opts);
  }();
  return *re;
}

struct SettingParts {
  std::string_view indent, key, separator, value, rest;
};

bool ParseSettingLine(std::string_view line, SettingParts* parts) {
  re2::StringPiece indent, key, separator, value, rest;
  if (!re2::RE2::FullMatch(line, SettingLine(), &indent, &key, &separator, &value, &rest)) {
    return false;
  }
  *parts = {indent, key, separator, value, rest};
  return true;
}

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Deletes the oldest stamped backups of `path` until kBackupsKept remain.
// Only names of the exact shape this program writes are considered, so a
// copy the user saved by hand (game.cfg.mine.bak) is never deleted. Errors
// are ignored: pruning is housekeeping.
void PruneBackups(const std::string& path) {
  std::string dir = DirName(path);
  std::string name = BaseName(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> backups;
  while (struct dirent* e = ::readdir(d)) {
    if (IsStampedBackupName(e->d_name, name)) backups.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end());
  for (size_t i = 0; i + kBackupsKept < backups.size(); ++i) {
    ::unlink(JoinPath(dir, backups[i]).c_str());
  }
}

// True when `value` written bare would read back shorter: a bare value ends
// at the first white space, "/" or ";". Such values are written quoted; all
// others keep the bare form their line had.
bool NeedsQuotes(std::string_view value) {
  return value.find_first_of(" \t\f/;") != std::string_view::npos;
}

// The new content of a file whose old content is `content`.
std::string RewriteContent(const std::string& content,
                           const std::map<std::string, std::string>& updates) {
  // Lines keep their endings; content ending in "\n" leaves a last empty line.
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl + 1));
    rest.remove_prefix(nl + 1);
  }

  std::string out;
  out.reserve(content.size() + 64);
  std::set<std::string> rewritten;
  for (std::string_view line : lines) {
    size_t body_len = line.size();
    while (body_len > 0 && (line[body_len - 1] == '\r' || line[body_len - 1] == '\n')) --body_len;
    std::string_view body = line.substr(0, body_len);
    std::string_view ending = line.substr(body_len);
    SettingParts p;
    if (ParseSettingLine(body, &p)) {
      std::string key(p.key);
      auto it = updates.find(key);
      if (it != updates.end() && !rewritten.contains(key)) {
        rewritten.insert(key);
        bool quoted = (!p.value.empty() && p.value.front() == '"') || NeedsQuotes(it->second);
        out.append(p.indent).append(p.key).append(p.separator);
        if (quoted) {
          out.append("\"").append(it->second).append("\"");
        } else {
          out.append(it->second);
        }
        out.append(p.rest).append(ending);
        continue;
      }
    }
    out.append(line);
  }

  const char* eol = absl::StrContains(content, "\r\n") ? "\r\n" : "\n";
  bool first = true;
  for (const auto& [key, value] : updates) {
    if (rewritten.contains(key)) continue;
    if (first) {
      const std::string_view last = lines.back();
      if (!last.empty() && last.back() != '\n') out += eol;
      first = false;
    }
    if (NeedsQuotes(value)) {
      absl::StrAppend(&out, key, " = \"", value, "\"", eol);
    } else {
      absl::StrAppend(&out, key, " = ", value, eol);
    }
  }
  return out;
}

std::string GameFilePath(const char* name) { return JoinPath(getConf().JODir, name); }

}  // namespace

std::string gameCfgPath() { return GameFilePath("game.cfg"); }
std::string iniPath() { return GameFilePath("NHQHeartbeat.ini"); }
std::string adminCfgPath() { return GameFilePath("admin.cfg"); }

std::map<std::string, std::string> kvValues(std::string_view text) {
  std::map<std::string, std::string> values;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    SettingParts p;
    if (ParseSettingLine(piece, &p)) {
      values.emplace(std::string(p.key), std::string(StripQuotes(p.value)));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return values;
}

absl::Status kvWrite(const std::string& path, const std::map<std::string, std::string>& updates,
                     std::string* backup_name) {
  if (backup_name != nullptr) backup_name->clear();
  absl::MutexLock lock(&GameFileLock(path));

  absl::StatusOr<std::string> content = ReadFile(path);
  if (!content.ok()) return content.status();
  std::string updated = RewriteContent(*content, updates);

  std::string backup;
  if (absl::Status s = WriteBackup(path, *content, &backup); !s.ok()) return s;
  PruneBackups(path);

  if (absl::Status s = ReplaceGameFile(path, updated); !s.ok()) {
    // The shared writer reports the final step as "rename TMP PATH: ...";
    // only then does the caller learn the backup's name.
    if (absl::StartsWith(s.message(), "rename ") && backup_name != nullptr) *backup_name = backup;
    return s;
  }
  if (backup_name != nullptr) *backup_name = backup;
  return absl::OkStatus();
}

}  // namespace dmk
