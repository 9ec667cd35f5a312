/*
 * Builds the web server's front end. The guard checks every request's client address, its Host
 * header and, for POST, the X-DMK header before the route table picks a handler by exact method
 * and path. Client addresses and Host values are parsed into IpAddr, with IPv4-mapped IPv6 folded
 * to IPv4, so the loopback and private checks see one form. The machine's own names are gathered
 * when the handler is built and compared with the Host header. handler assembles the whole table,
 * including the routes other units register into it.
 */
#include "server/front_door.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "admin/admin_routes.h"
#include "bot/bot_endpoints.h"
#include "config/config.h"
#include "messages/messages_endpoints.h"
#include "platform_linux/atomic_file.h"
#include "server/action_endpoint.h"
#include "server/json_reply.h"
#include "server/maps_endpoints.h"
#include "server/options_endpoints.h"
#include "server/session.h"
#include "server/setup_endpoints.h"
#include "server/state_endpoint.h"

namespace dmk {

// script-src names only the page script's hash, not 'self', so the one compiled-in script is the
// only script the page runs.
std::string pagePolicy() {
  return absl::StrCat(
      "default-src 'self'; "
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src https://fonts.gstatic.com; "
      "script-src '",
      std::string(pageScriptHash()), "'; connect-src 'self'");
}

std::string listenAddr() {
  Config c = getConf();
  std::string host = c.LANAccess ? "0.0.0.0" : "127.0.0.1";
  // The colon check brackets an IPv6 literal so the port stays separable; it leaves the two IPv4
  // hosts above unchanged.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return absl::StrFormat("%s:%d", host, c.WebPort);
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    memcpy(ip.bytes, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(v6.s6_addr, kMapped, 12) == 0) {
      memcpy(ip.bytes, v6.s6_addr + 12, 4);
      return ip;
    }
    ip.v6 = true;
    memcpy(ip.bytes, v6.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddr> clientIP(const Request& r) {
  const std::string& a = r.remote_addr;
  // The last colon is taken because an IPv6 host holds colons too: "[::1]:5000" gives "[::1]" and
  // then "::1" once the brackets are stripped.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ParseIp(host);
}

bool IsLoopback(const IpAddr& ip) {
  // For IPv4 the whole 127/8 block counts as loopback; for IPv6 only ::1 does.
  if (!ip.v6) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(ip.bytes, kOne, 16) == 0;
}

bool IsPrivate(const IpAddr& ip) {
  if (ip.v6) return (ip.bytes[0] & 0xfe) == 0xfc;
  const unsigned char* b = ip.bytes;
  // 172.16/12 is matched by a high nibble of 1 in the second byte: 172.31 (0x1f) passes and 172.32
  // (0x20) fails. fc00::/7 above matches first bytes 0xfc and 0xfd.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool isLocal(const Request& r) {
  std::optional<IpAddr> ip = clientIP(r);
  return ip.has_value() && IsLoopback(*ip);
}

bool allowed(const Request& r) {
  std::optional<IpAddr> ip = clientIP(r);
  if (!ip.has_value()) return false;
  if (IsLoopback(*ip)) return true;
  return getConf().LANAccess && IsPrivate(*ip);
}

HostNames LocalHostNames() {
  HostNames names;
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so a name that gethostname cuts short still
  // ends in NUL. On failure every name stays empty, and hostOK then matches no own names.
  if (gethostname(buf, sizeof buf - 1) != 0) return names;
  names.host = absl::AsciiStrToLower(buf);
  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  // The resolver's canonical name serves as the fully qualified name. A host name that already
  // holds a dot is used when no canonical name comes back.
  if (getaddrinfo(buf, nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname != nullptr) names.fqdn = absl::AsciiStrToLower(res->ai_canonname);
    freeaddrinfo(res);
  }
  if (names.fqdn.empty() && names.host.find('.') != std::string::npos) names.fqdn = names.host;
  // A missing or unreadable resolv.conf leaves domains empty.
  if (absl::StatusOr<std::string> conf = ReadFile("/etc/resolv.conf"); conf.ok()) {
    names.domains = ResolverDomains(*conf);
  }
  return names;
}

// For example, "search Home.Arpa. lan # x" gives "home.arpa" and "lan". Words from a '#' or ';'
// onward are dropped, trailing dots are stripped, and repeats are skipped, keeping first-seen
// order.
std::vector<std::string> ResolverDomains(std::string_view resolv_conf) {
  std::vector<std::string> domains;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(resolv_conf.data(), resolv_conf.size()), '\n')) {
    std::vector<absl::string_view> words =
        absl::StrSplit(line, absl::ByAnyChar(" \t\r"), absl::SkipEmpty());
    if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].front() == '#' || words[i].front() == ';') break;  // a comment
      std::string d = absl::AsciiStrToLower(words[i]);
      while (!d.empty() && d.back() == '.') d.pop_back();
      // A word made only of dots becomes empty and is skipped.
      if (d.empty() || std::find(domains.begin(), domains.end(), d) != domains.end()) continue;
      domains.push_back(std::move(d));
    }
  }
  return domains;
}

namespace {

// Splits "host:port" and "[v6]:port"; false when the value has no port part
// or too many colons.
bool SplitHostPort(std::string_view hostport, std::string_view* host) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    // A bracketed host must be followed directly by ':'. "[::1]:80" gives "::1", while "[::1]"
    // alone fails.
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    *host = hostport.substr(1, end - 1);
    return true;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Two or more colons without brackets mean a bare IPv6 literal rather than host:port, so the
  // caller checks the whole value.
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = hostport.substr(0, colon);
  return true;
}

}  // namespace

bool hostOK(std::string_view value, const HostNames& names) {
  std::string_view host;
  // A value with no port, such as "example.lan" or a bare "::1", is checked whole.
  if (!SplitHostPort(value, &host)) host = value;
  std::string h = absl::AsciiStrToLower(absl::string_view(host.data(), host.size()));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  // Leftover brackets were stripped above, so a bare "[::1]" also passes here as an IP literal.
  if (ParseIp(h).has_value()) return true;
  if (h == "localhost") return true;
  // Single-label names pass, such as "mypc" or "mypc:8080". A missing Host header arrives as empty
  // text and also passes here.
  if (h.find('.') == std::string::npos) return true;
  if (absl::EndsWith(h, ".local") || absl::EndsWith(h, ".lan")) return true;
  // This machine's own name with its own DNS domain, never an arbitrary
  // suffix: mypc.attacker.example may resolve to 127.0.0.1 as well.
  if (!names.host.empty() && !names.fqdn.empty() &&
      absl::StartsWith(names.fqdn, names.host + ".")) {
    // Host "mypc" with fqdn "mypc.home.arpa" accepts "mypc.home.arpa" and "mypc.home.arpa." with
    // its trailing root dot, and no other name.
    if (h == names.fqdn || h == names.fqdn + ".") return true;
  }
  // The host name in a domain the resolver searches: the names a home
  // router hands out for this PC, but never an arbitrary suffix.
  if (!names.host.empty() && names.host.find('.') == std::string::npos) {
    // Each resolver domain d accepts exactly host.d and host.d with a trailing dot, for example
    // "mypc.corp.example" for d "corp.example".
    for (const std::string& d : names.domains) {
      const std::string name = names.host + "." + d;
      if (h == name || h == name + ".") return true;
    }
  }
  return false;
}

bool hostOK(std::string_view host) {
  // The names are read on the first call and kept for the life of the process, so a later change
  // of host name or resolv.conf is not seen.
  static const HostNames* names = new HostNames(LocalHostNames());
  return hostOK(host, *names);
}

void RouteTable::Add(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// Routes are scanned in insertion order and the first match on both path and method wins. The
// methods seen for the path build the Allow header, so a GET to /api/login gets 405 with "Allow:
// POST".
void RouteTable::Serve(const Request& r, Response* w) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    if (route.path != r.path) continue;
    if (route.method == r.method) return route.handler(r, w);
    methods.push_back(route.method);
  }
  w->headers.Set("Content-Type", "text/plain; charset=utf-8");
  if (methods.empty()) {
    w->status = 404;
    w->body = "404 page not found\n";
    return;
  }
  w->status = 405;
  w->headers.Set("Allow", absl::StrJoin(methods, ", "));
  w->body = "Method Not Allowed\n";
}

HttpHandler guard(HttpHandler next, HostNames names) {
  return [next = std::move(next), names = std::move(names)](const Request& r, Response* w) {
    bool pass = allowed(r) && hostOK(r.headers.Get("Host").value_or(""), names);
    // A POST must also carry X-DMK with exactly the value "1"; any other value, or none, gets the
    // same 403.
    if (pass && r.method == "POST") pass = r.headers.Get("X-DMK").value_or("") == "1";
    if (!pass) {
      w->status = 403;
      w->headers.Set("Content-Type", "text/plain; charset=utf-8");
      w->body = "Forbidden\n";
      return;
    }
    // The header is added only to requests that pass, before the route's handler runs.
    w->headers.Set("X-Frame-Options", "DENY");
    next(r, w);
  };
}

namespace {

void PageHandler(std::shared_ptr<const std::string> page, const std::string& policy, const Request&,
                 Response* w) {
  w->status = 200;
  w->headers.Set("Content-Type", "text/html; charset=utf-8");
  w->headers.Set("Cache-Control", "no-store");
  w->headers.Set("Content-Security-Policy", policy);
  // kept_body shares the one page copy across all requests rather than filling body anew for each.
  w->kept_body = std::move(page);
}

void PingHandler(const Request&, Response* w) {
  Json j = Json::object();
  j["app"] = "dmk";
  j["version"] = kVersion;
  writeJSON(w, 200, j);
}

}  // namespace

// Every route of the program, in this one list. The units that own a group
// of login routes add them through their registration function, given the
// table and the login wrapper: messagesHandlers adds /api/messages and
// /api/chatrights; adminHandlers /api/console, /api/weapons and
// /api/presets; botHandlers /api/bot and /api/bot/resetstats.
HttpHandler handler() {
  // The returned handler holds the table, so the table lives as long as the handler; it is filled
  // completely here before any request can reach it.
  auto table = std::make_shared<RouteTable>();
  auto page = std::make_shared<const std::string>(pageBytes());
  // The wrapper lets each setup endpoint run only when setupGate(w, r) returns true, so the three
  // setup routes share one gate check.
  auto setup = [](void (*endpoint)(const Request&, Response*)) -> HttpHandler {
    return [endpoint](const Request& r, Response* w) {
      if (setupGate(w, r)) endpoint(r, w);
    };
  };
  // The policy is computed once here and captured, not rebuilt per request.
  table->Add("GET", "/", [page, policy = pagePolicy()](const Request& r, Response* w) {
    PageHandler(page, policy, r, w);
  });
  table->Add("GET", "/api/ping", PingHandler);
  table->Add("GET", "/api/state", stateEndpoint);
  table->Add("GET", "/api/setup/scan", setup(setupScanEndpoint));
  table->Add("POST", "/api/setup/check", setup(setupCheckEndpoint));
  table->Add("POST", "/api/setup/save", setup(setupSaveEndpoint));
  table->Add("POST", "/api/login", loginEndpoint);
  table->Add("POST", "/api/logout", requireLogin(logoutEndpoint));
  messagesHandlers(*table, requireLogin);
  adminHandlers(*table, requireLogin);
  botHandlers(*table, requireLogin);
  table->Add("POST", "/api/action", requireLogin(actionEndpoint));
  table->Add("GET", "/api/options", requireLogin(optionsEndpoint));
  table->Add("POST", "/api/options", requireLogin(saveOptionsEndpoint));
  table->Add("GET", "/api/maps", requireLogin(mapsEndpoint));
  table->Add("POST", "/api/rotation", requireLogin(rotationEndpoint));
  table->Add("POST", "/api/fixnames", requireLogin(fixNamesEndpoint));
  table->Add("POST", "/api/heartbeat/check", requireLogin(heartbeatCheckEndpoint));
  table->Add("POST", "/api/autostart", requireLogin(autostartEndpoint));
  table->Add("POST", "/api/quit", requireLogin(quitEndpoint));
  // These names are read once when the handler is built, apart from the cache that hostOK(host)
  // keeps.
  return guard([table](const Request& r, Response* w) { table->Serve(r, w); }, LocalHostNames());
}

}  // namespace dmk
