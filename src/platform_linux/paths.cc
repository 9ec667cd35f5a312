/*
 * Finds the home and data folders from the environment, with the password database as the fallback
 * for home, and joins path pieces.
 */
#include "platform_linux/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace dmk {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r stores the entry's strings in this buffer; when it fails or finds no entry, the
  // home folder is empty.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Example: "a/" and "/b" give "a/b", and "a" and "b" also give "a/b".
  bool a_slash = a.back() == '/';
  bool b_slash = b.front() == '/';
  if (a_slash && b_slash) return a + b.substr(1);
  if (a_slash || b_slash) return a + b;
  return a + "/" + b;
}

std::string appDataDir() {
  const char* data = std::getenv("DMK_DATA");
  if (data != nullptr && data[0] != '\0') return data;
  return JoinPath(HomeDir(), ".config/dunmark");
}

}  // namespace dmk
