/*
 * Reads the version of the game folder's DLL by scanning its raw bytes: a fixed UTF-16 marker text
 * must appear somewhere, and then the first fixed-file-info signature supplies two 32-bit version
 * words that become "a.b.c" or "a.b.c.d". installedHeartbeat puts a single-entry cache in front of
 * this, keyed by folder, modification time to the nanosecond and size, under one mutex. The file
 * is therefore reread only when one of those changes or another folder is asked for. The read
 * counter lets tests see how often that happened.
 */
#include "heartbeat/dll_version.h"

#include <sys/stat.h>

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "platform_linux/atomic_file.h"
#include "platform_linux/paths.h"

namespace dmk {
namespace {

constexpr char kDllName[] = "dinput8.dll";
// VS_FIXEDFILEINFO's signature 0xFEEF04BD as stored (little-endian).
constexpr char kFixedInfoSignature[] = "\xBD\x04\xEF\xFE";

// Little-endian 32-bit word at `at`; the caller must make sure bytes at..at+3 exist. Example:
// bytes 01 02 00 00 give 0x0201 = 513.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

struct Cache {
  absl::Mutex mu;
  std::string key ABSL_GUARDED_BY(mu);
  std::string version ABSL_GUARDED_BY(mu);
  int reads ABSL_GUARDED_BY(mu) = 0;
};

Cache& cache() {
  // Allocated once and never deleted, so the cache stays usable during static destruction.
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::string utf16Bytes(std::string_view text) {
  // Only ASCII texts are needed here; other bytes are widened as they are.
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string heartbeatVersion(const std::string& folder) {
  if (folder.empty()) return "";
  absl::StatusOr<std::string> bytes = ReadFile(JoinPath(folder, kDllName));
  if (!bytes.ok()) return "";
  const std::string_view b = *bytes;
  if (b.find(utf16Bytes("NovaHQ")) == std::string_view::npos) return "";
  const size_t sig = b.find(std::string_view(kFixedInfoSignature, 4));
  // The two words sit at sig+8 and sig+12, so 16 bytes from the signature are needed. Example: ms
  // 0x00010004 and ls 0x00020000 give "1.4.2"; a nonzero low half of ls adds a fourth number.
  if (sig == std::string_view::npos || b.size() - sig < 16) return "unknown";
  const uint32_t ms = Le32(b, sig + 8);
  const uint32_t ls = Le32(b, sig + 12);
  std::string v = absl::StrFormat("%d.%d.%d", ms >> 16, ms & 0xffff, ls >> 16);
  if ((ls & 0xffff) != 0) absl::StrAppendFormat(&v, ".%d", ls & 0xffff);
  return v;
}

std::string installedHeartbeat(const std::string& folder) {
  if (folder.empty()) return "";  // no game folder yet
  struct stat st;
  // A missing file returns "" without touching the cache.
  if (::stat(JoinPath(folder, kDllName).c_str(), &st) != 0) return "";
  const std::string key =
      absl::StrFormat("%s|%d.%09d|%d", folder, static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size));
  Cache& c = cache();
  absl::MutexLock lock(&c.mu);
  // Only one entry is kept, so alternating folders reread each time. The lock is held during the
  // read, so concurrent callers wait for it.
  if (key != c.key) {
    c.version = heartbeatVersion(folder);
    c.key = key;
    ++c.reads;
  }
  return c.version;
}

int DllReadsForTesting() {
  Cache& c = cache();
  absl::MutexLock lock(&c.mu);
  return c.reads;
}

}  // namespace dmk
