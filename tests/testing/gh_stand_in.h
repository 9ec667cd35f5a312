// A stand-in for the GitHub REST API on loopback, over plain HTTP or over
// TLS with a given certificate: answers each GET from a table of targets,
// records what arrived, and can hold its answers until released.
#ifndef DMK_TESTING_GH_STAND_IN_H_
#define DMK_TESTING_GH_STAND_IN_H_

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace dmk::testing {

struct GhAnswer {
  int status = 200;
  std::string body;
};

struct GhRequest {
  std::string target;
  std::string user_agent;
  std::string accept;
  std::string server_name;  // the TLS server name (SNI) the client sent
};

class GhStandIn {
 public:
  // Plain HTTP when `cert_pem` is empty; otherwise TLS with that certificate
  // chain and key.
  explicit GhStandIn(const std::string& cert_pem = "", const std::string& key_pem = "");
  ~GhStandIn();
  GhStandIn(const GhStandIn&) = delete;
  GhStandIn& operator=(const GhStandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https://localhost:PORT with TLS).
  std::string base() const;

  // The answer to GET `target`; unknown targets get 404.
  void Set(const std::string& target, GhAnswer answer);
  // While held, requests wait (after being recorded) until released.
  void Hold(bool hold);
  std::vector<GhRequest> Requests();
  std::vector<std::string> Targets();
  void ClearRequests();

 private:
  void Loop();

  std::string cert_pem_, key_pem_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  absl::Mutex mu_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  bool hold_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, GhAnswer> answers_ ABSL_GUARDED_BY(mu_);
  std::vector<GhRequest> requests_ ABSL_GUARDED_BY(mu_);
};

// JSON texts the stand-in serves.
std::string RepoList(const std::vector<std::string>& names);
std::string Release(const std::string& tag, const std::string& url,
                    const std::vector<std::string>& assets);

}  // namespace dmk::testing

#endif  // DMK_TESTING_GH_STAND_IN_H_
