// The front door of the web server: the guard in front of every route (client
// address, Host header, the X-DMK header on POST), exact-path routing, the
// page and the ping. `handler` builds the complete request handler.
#ifndef DMK_SERVER_FRONT_DOOR_H_
#define DMK_SERVER_FRONT_DOOR_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"

namespace dmk {

// The address to bind: "127.0.0.1:PORT", or "0.0.0.0:PORT" with LAN access.
std::string listenAddr();

// An IP address as 4 (IPv4, IPv4-mapped IPv6 included) or 16 bytes.
struct IpAddr {
  bool v6 = false;
  unsigned char bytes[16] = {};
};

// Parses an IPv4 or IPv6 literal (no brackets, no zone).
std::optional<IpAddr> ParseIp(std::string_view text);

// The client's address from the connection's remote address.
std::optional<IpAddr> clientIP(const Request& r);
bool IsLoopback(const IpAddr& ip);
// 10/8, 172.16/12, 192.168/16 and fc00::/7.
bool IsPrivate(const IpAddr& ip);

bool isLocal(const Request& r);
// Loopback always; private addresses only while LAN access is on.
bool allowed(const Request& r);

// This machine's names as the Host rule needs them, lower case: the host name,
// its fully qualified name (empty when the system reports none), and the DNS
// domains the resolver is configured with (without a trailing dot).
struct HostNames {
  std::string host;
  std::string fqdn;
  std::vector<std::string> domains = {};
};
HostNames LocalHostNames();

// The domains named on the "search" and "domain" lines of a resolv.conf text,
// lower case, without a trailing dot, each once.
std::vector<std::string> ResolverDomains(std::string_view resolv_conf);

// The Host-header rule: IP literals, localhost, single-label names, *.local,
// *.lan, this machine's own fully qualified name, and its host name in one of
// the resolver's domains (a home router's mypc.fritz.box or mypc.home.arpa).
bool hostOK(std::string_view host, const HostNames& names);
bool hostOK(std::string_view host);

// Routes by method and exact path. Unknown paths get 404, known paths under
// another method get 405 with an Allow header.
class RouteTable {
 public:
  void Add(std::string method, std::string path, HttpHandler handler);
  void Serve(const Request& r, Response* w) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

// Wraps `next` in the guard: refused requests get 403 "Forbidden" as plain
// text; passed ones get X-Frame-Options "DENY".
HttpHandler guard(HttpHandler next, HostNames names);

// The page's Content-Security-Policy: scripts run only when their text has
// the hash of the page's one script, so injected markup cannot run code.
std::string pagePolicy();

// The complete handler: the guard around a freshly built route table.
HttpHandler handler();

// The page bytes, compiled into the program from web/index.html.
std::string_view pageBytes();

// "sha256-" and the base64 SHA-256 of the text of the page's one <script>
// element, computed when the page is compiled in.
std::string_view pageScriptHash();

}  // namespace dmk

#endif  // DMK_SERVER_FRONT_DOOR_H_
