// A kept-alive HTTP/1.1 client connection for benchmarks: one request, one
// answer, on the same socket, with as little client work as possible.
#ifndef DMK_TESTING_KEEP_ALIVE_H_
#define DMK_TESTING_KEEP_ALIVE_H_

#include <string>

namespace dmk::testing {

class KeepAlive {
 public:
  explicit KeepAlive(int port);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  bool ok() const { return ok_; }
  // Sends GET `path` (with any extra header lines, each ending in CR LF) and
  // reads the answer; false when the connection fails.
  bool Get(const std::string& path, const std::string& extra_headers = "");
  const std::string& last_body() const { return last_body_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  std::string last_body_;
};

}  // namespace dmk::testing

#endif  // DMK_TESTING_KEEP_ALIVE_H_
