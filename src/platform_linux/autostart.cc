#include "platform_linux/autostart.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/game_process.h"
#include "platform_linux/game_process_single_flight.h"
#include "platform_linux/monotonic_clock.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

constexpr char kUnit[] = "dunmark.service";

// The autostart flag used while DMK_DATA is set; off at every start.
std::atomic<bool> memory_flag{false};

bool DataOverride() {
  const char* data = std::getenv("DMK_DATA");
  return data != nullptr && data[0] != '\0';
}

absl::StatusOr<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return FileError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

// Runs systemctl --user with `args`; output is discarded.
absl::Status Systemctl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnSpec launch;
  launch.argv = argv;
  absl::Status s = RunProgram(launch);
  if (s.ok()) return s;
  std::string command;
  for (const std::string& a : argv) absl::StrAppend(&command, command.empty() ? "" : " ", a);
  return absl::Status(s.code(), absl::StrFormat("%s: %s", command, s.message()));
}

bool QueryEnabled() { return Systemctl({"is-enabled", "--quiet", kUnit}).ok(); }

SingleFlight<bool>& EnabledQuery() {
  static auto* query = new SingleFlight<bool>(QueryEnabled);
  return *query;
}

// A path as the program word of a systemd command line: "%" (the specifier
// sign) doubled, and the whole put in double quotes when it holds a blank.
// systemd refuses program paths holding quote marks, backslashes or control
// characters however they are escaped, so those are an error here rather
// than a unit that can never start.
absl::StatusOr<std::string> QuoteExecPath(const std::string& path) {
  std::string body;
  bool quote = false;
  for (unsigned char c : path) {
    if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "the program's path %s holds characters systemd cannot start; move the program", path));
    }
    if (c == ' ') quote = true;
    if (c == '%') body += '%';
    body += static_cast<char>(c);
  }
  return quote ? absl::StrCat("\"", body, "\"") : body;
}

}  // namespace

std::string servicePath() { return JoinPath(HomeDir(), ".config/systemd/user/dunmark.service"); }

absl::StatusOr<std::string> serviceUnitText(const std::string& exe) {
  absl::StatusOr<std::string> word = QuoteExecPath(exe);
  if (!word.ok()) return word.status();
  return absl::StrCat(
      "[Unit]\n"
      "Description=Dunmark (web page for Joint Operations server admin)\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=",
      *word,
      " --background\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n");
}

namespace {
void ForgetAnswer();
}  // namespace

absl::Status setAutostart(bool on) {
  if (DataOverride()) {
    memory_flag.store(on);
    return absl::OkStatus();
  }
  // Whatever happens below, the next question goes to the user manager.
  absl::Cleanup forget = [] { ForgetAnswer(); };
  if (!on) return Systemctl({"disable", kUnit});
  absl::StatusOr<std::string> exe = ExecutablePath();
  if (!exe.ok()) return exe.status();
  absl::StatusOr<std::string> text = serviceUnitText(*exe);
  if (!text.ok()) return text.status();
  const std::string path = servicePath();
  size_t slash = path.rfind('/');
  if (absl::Status s = MakeDirs(path.substr(0, slash), 0755); !s.ok()) return s;
  if (absl::Status s = WriteFileAtomic(path, *text, 0644); !s.ok()) return s;
  Systemctl({"daemon-reload"}).IgnoreError();
  return Systemctl({"enable", kUnit});
}

namespace {

// What the user manager's answer rests on, as far as this program can see it
// cheaply: the unit file and the folder of links that enabling creates.
struct UnitFingerprint {
  std::string unit_path;
  std::vector<int64_t> fields;
  bool operator==(const UnitFingerprint&) const = default;
};

UnitFingerprint Fingerprint() {
  UnitFingerprint fp;
  const std::string unit = servicePath();
  fp.unit_path = unit;
  const std::string wants = unit.substr(0, unit.rfind('/')) + "/default.target.wants";
  for (const std::string& path : {unit, wants, wants + "/" + std::string(kUnit)}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      fp.fields.push_back(-1);
      continue;
    }
    fp.fields.insert(fp.fields.end(), {static_cast<int64_t>(st.st_ino), st.st_mtim.tv_sec,
                                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
  }
  return fp;
}

// The last answer of the user manager. It is asked again when the unit or its
// links changed, after this program switched autostart, or when the answer is
// older than kAnswerMaxAge (autostart can also be switched in ways that touch
// none of the files above). Every page poll reads this, and asking systemctl
// costs a process start each time.
constexpr absl::Duration kAnswerMaxAge = absl::Seconds(10);

struct EnabledCache {
  absl::Mutex mu;
  bool valid ABSL_GUARDED_BY(mu) = false;
  bool value ABSL_GUARDED_BY(mu) = false;
  absl::Time at ABSL_GUARDED_BY(mu);
  UnitFingerprint fingerprint ABSL_GUARDED_BY(mu);
};

EnabledCache& Cache() {
  static EnabledCache* cache = new EnabledCache();
  return *cache;
}

void ForgetAnswer() {
  EnabledCache& c = Cache();
  absl::MutexLock lock(&c.mu);
  c.valid = false;
}

}  // namespace

void ForgetAutostartAnswerForTesting() { ForgetAnswer(); }

bool autostartEnabled() {
  if (DataOverride()) return memory_flag.load();
  EnabledCache& c = Cache();
  const UnitFingerprint before = Fingerprint();
  {
    absl::MutexLock lock(&c.mu);
    if (c.valid && c.fingerprint == before && MonotonicNow() - c.at < kAnswerMaxAge) return c.value;
  }
  const absl::Time asked = MonotonicNow();
  const bool value = EnabledQuery().Run();
  absl::MutexLock lock(&c.mu);
  c.valid = true;
  c.value = value;
  c.at = asked;
  c.fingerprint = before;
  return value;
}

}  // namespace dmk
