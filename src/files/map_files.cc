#include "files/map_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir` (without "." and ".."), or the system's error.
absl::StatusOr<std::vector<Entry>> ListFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FileError("open", dir, errno);
  std::vector<Entry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return FileError("readdir", dir, err);
  return out;
}

// The extension of `name` (from its last "." on), empty when it has none.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view WithoutExtension(std::string_view name) {
  return name.substr(0, name.size() - Extension(name).size());
}

bool IsRepairChar(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '_' || c == '.' || c == '-' || c == '(' || c == ')';
}

std::string Lower(std::string_view s) {
  return absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
}

// Renames `from` to `to` inside `dir` without ever replacing an existing
// entry. Returns 0 or the errno of the failure (EEXIST when `to` is taken).
int RenameNoReplace(const std::string& dir, const std::string& from, const std::string& to) {
  const std::string src = JoinPath(dir, from);
  const std::string dst = JoinPath(dir, to);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails when the name
  // is taken, and the old name is removed only after the link stands.
  if (::link(src.c_str(), dst.c_str()) == 0) {
    ::unlink(src.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return errno;
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) return EEXIST;
  return ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

absl::StatusOr<std::vector<MapFile>> ScanFolder(const std::string& dir) {
  absl::StatusOr<std::vector<Entry>> entries = ListFolder(dir);
  if (!entries.ok()) return entries.status();
  std::set<std::string> taken;
  for (const Entry& e : *entries) taken.insert(Lower(e.name));
  std::vector<MapFile> maps;
  for (const Entry& e : *entries) {
    std::string_view ext = Extension(e.name);
    if (e.is_dir || Lower(ext) != ".bms") continue;
    MapFile m;
    m.File = e.name;
    m.Base = std::string(WithoutExtension(e.name));
    std::string repaired = fixedName(m.Base);
    m.Fixed = absl::StrCat(repaired, absl::string_view(ext.data(), ext.size()));
    m.NeedFix = repaired != m.Base;
    m.Clash = m.NeedFix && taken.contains(Lower(m.Fixed));
    maps.push_back(std::move(m));
  }
  std::stable_sort(maps.begin(), maps.end(), [](const MapFile& a, const MapFile& b) {
    return Lower(a.Base) < Lower(b.Base);
  });
  return maps;
}

}  // namespace

std::string fixedName(std::string_view base) {
  std::string out;
  bool in_run = false;  // inside a run of characters that become "_"
  for (unsigned char c : base) {
    if (c == '!') continue;
    if (IsRepairChar(c) && c != '_') {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // "_" itself and every other character collapse into a single "_".
      out += '_';
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

Json MapFileJson(const MapFile& m) {
  Json j = Json::object();
  j["base"] = m.Base;
  j["file"] = m.File;
  j["fixed"] = m.Fixed;
  j["need_fix"] = m.NeedFix;
  j["clash"] = m.Clash;
  return j;
}

absl::StatusOr<std::vector<MapFile>> scanMaps() { return ScanFolder(getConf().JODir); }

absl::StatusOr<MapRepair> fixMapNames() {
  const std::string dir = getConf().JODir;
  absl::StatusOr<std::vector<MapFile>> maps = ScanFolder(dir);
  if (!maps.ok()) return maps.status();
  std::vector<Entry> listing = ListFolder(dir).value_or(std::vector<Entry>());

  const std::string log_path = JoinPath(dir, "renamed-maps.txt");
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  auto log_line = [log](const std::string& line) {
    if (log < 0) return;
    std::string text = line + "\r\n";
    // A short or failed log write does not stop the repair.
    [[maybe_unused]] ssize_t n = ::write(log, text.data(), text.size());
  };
  log_line(
      absl::StrCat("--- ", absl::FormatTime("%Y-%m-%d %H:%M", absl::Now(), absl::LocalTimeZone())));

  MapRepair result;
  std::map<std::string, std::string> new_names;  // lower-cased old File to new File
  for (const MapFile& m : *maps) {
    if (!m.NeedFix) continue;
    const std::string repaired = fixedName(m.Base);
    // A base made only of removed characters would leave bare extensions,
    // hidden names such as ".bms"; such maps are left alone.
    if (m.Clash) {
      result.skipped.push_back(m.Base);
      continue;
    }
    if (repaired.empty()) {
      result.skipped_empty.push_back(m.Base);
      continue;
    }
    // The map's own file first: when its new name was taken during this run
    // (a b.bms and a+b.bms both become a_b.bms) or the rename fails, the map
    // keeps its name, companions included, and its rotation entry stays.
    if (int err = RenameNoReplace(dir, m.File, m.Fixed); err != 0) {
      (err == EEXIST ? result.skipped : result.skipped_failed).push_back(m.Base);
      continue;
    }
    log_line(absl::StrFormat("%s -> %s", m.File, m.Fixed));
    const std::string base_lower = Lower(m.Base);
    for (const Entry& e : listing) {
      if (e.is_dir || e.name == m.File || Lower(WithoutExtension(e.name)) != base_lower) continue;
      std::string_view ext = Extension(e.name);
      std::string to = absl::StrCat(repaired, absl::string_view(ext.data(), ext.size()));
      // A companion whose new name is taken keeps its name, without a log line.
      if (RenameNoReplace(dir, e.name, to) == 0) log_line(absl::StrFormat("%s -> %s", e.name, to));
    }
    new_names[Lower(m.File)] = m.Fixed;
    ++result.repaired;
  }

  if (!new_names.empty()) {
    updateConf([&new_names](Config& c) {
      for (std::string& entry : c.Rotation) {
        auto it = new_names.find(absl::AsciiStrToLower(absl::StripAsciiWhitespace(entry)));
        if (it != new_names.end()) entry = it->second;
      }
    }).IgnoreError();
  }
  if (log >= 0) ::close(log);
  return result;
}

}  // namespace dmk
