// Start-up and front-door costs of the real program: the time from process
// start to the "listening on" line, and GET /api/ping round trips on one
// kept-alive loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "benchmark/benchmark.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace dmk {
namespace {

using ::dmk::testing::ChildProcess;
using ::dmk::testing::TempDir;

std::unique_ptr<ChildProcess> StartProgram(const TempDir& data, int port) {
  dmk::testing::WriteTestFile(data.Sub("config.json"), absl::StrFormat("{\"web_port\": %d}", port));
  return std::make_unique<ChildProcess>(
      DMK_BINARY, std::vector<std::string>{"--background"},
      std::map<std::string, std::string>{
          {"DMK_DATA", data.path()}, {"HOME", data.path()}, {"DISPLAY", dmk::testing::kUnset}});
}

void BM_StartToListening(benchmark::State& state) {
  for (auto _ : state) {
    TempDir data;
    int port = dmk::testing::FreePort();
    auto proc = StartProgram(data, port);
    auto line = proc->ReadLine(absl::Seconds(30));
    if (!line.has_value()) state.SkipWithError("no listening line");
    state.PauseTiming();
    proc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToListening)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A kept-alive HTTP/1.1 connection that sends one GET and reads one answer.
class KeepAlive {
 public:
  explicit KeepAlive(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~KeepAlive() { close(fd_); }
  bool Get(const std::string& path, const std::string& extra_headers = "") {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    for (;;) {
      size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        size_t len = 0;
        if (cl == std::string::npos || cl > head_end) return false;
        size_t eol = buf_.find("\r\n", cl);
        if (!absl::SimpleAtoi(buf_.substr(cl + 16, eol - cl - 16), &len)) return false;
        if (buf_.size() >= head_end + 4 + len) {
          last_body_ = buf_.substr(head_end + 4, len);
          buf_.erase(0, head_end + 4 + len);
          return true;
        }
      }
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  bool ok() const { return ok_; }
  const std::string& last_body() const { return last_body_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  std::string last_body_;
};

void BM_PingRoundTrip(benchmark::State& state) {
  TempDir data;
  int port = dmk::testing::FreePort();
  auto proc = StartProgram(data, port);
  if (!proc->ReadLine(absl::Seconds(30)).has_value()) {
    state.SkipWithError("no listening line");
    return;
  }
  KeepAlive conn(port);
  if (!conn.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!conn.Get("/api/ping")) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace dmk

BENCHMARK_MAIN();
