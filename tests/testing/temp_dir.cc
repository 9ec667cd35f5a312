/*
 * Creates a unique folder for each TempDir under gtest's temp folder and removes it recursively on
 * destruction. The free helpers read and write test files and /proc entries. ScopedEnv sets or
 * unsets one environment variable and restores its earlier value, or its absence, when it goes
 * away.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace dmk::testing {

TempDir::TempDir() {
  std::string base = ::testing::TempDir();
  // Falls back to /tmp/ and ensures a trailing slash, so the template becomes for example
  // "/tmp/dmk_test_XXXXXX", whose six X's mkdtemp replaces in place.
  if (base.empty()) base = "/tmp/";
  if (base.back() != '/') base += '/';
  std::string tmpl = base + "dmk_test_XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    path_ = base;
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  chmod(path_.c_str(), 0755);
  // The error_code overload makes removal failures silent instead of throwing from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& rel) const { return path_ + "/" + rel; }

void WriteTestFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << content;
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file reads as "<missing>", so ProcText of a process that has already exited
  // returns that text too.
  if (!in.good()) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ProcText(int pid, const std::string& what) {
  std::string t = ReadTestFile("/proc/" + std::to_string(pid) + "/" + what);
  // cmdline and environ separate their entries with 00 bytes; turning those into spaces lets
  // substring checks such as the game-process filter match across arguments.
  std::replace(t.begin(), t.end(), '\0', ' ');
  return t;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string* value) : name_(name) {
  if (const char* old = getenv(name.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value->c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace dmk::testing
