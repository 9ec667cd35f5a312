/*
 * Serves a simulated Remote Admin port over TCP. Start binds a listener and starts an accept
 * thread, which spawns one thread per connection, plus an optional clock thread that ticks the
 * World. Each session sends a random challenge, checks the login block it gets back, then reads
 * length-prefixed frames and answers each command from the World, unless a scripted stall or raw
 * reply comes first. The World, the fd table, the thread table and the counters all sit behind the
 * one mutex mu_; socket writes and reply delays happen outside it. Control maps text lines onto
 * the same public methods.
 */
#include "ratsim/simulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "ratsim/replies.h"

namespace ratsim {

namespace {

// A frame header is four fixed bytes followed by a four-byte little-endian length, and that length
// counts these 8 header bytes as well as the payload.
constexpr uint32_t kHeader = 8;
// Upper bound on a frame's length field (1 MiB); ReadFrame drops the connection on anything
// larger.
constexpr uint32_t kMaxFrame = 1 << 20;
// Only this many challenge bytes take part in the login check; a shorter challenge is always
// refused.
constexpr size_t kChallengeUsed = 32;

// Loops because recv may return fewer bytes than asked; EINTR is retried, while end of stream or
// any other error gives false.
bool ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error rather than raise SIGPIPE; EINTR
// is retried.
bool WriteFull(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads one frame's payload; false when the connection ends or the length
// field is out of range (the server then drops the client).
bool ReadFrame(int fd, std::string* payload) {
  unsigned char header[kHeader];
  if (!ReadFull(fd, reinterpret_cast<char*>(header), kHeader)) return false;
  // Little-endian: header bytes 4..7 of 0D 00 00 00 give length 13, so 5 payload bytes follow.
  const uint32_t length = uint32_t{header[4]} | uint32_t{header[5]} << 8 |
                          uint32_t{header[6]} << 16 | uint32_t{header[7]} << 24;
  // A length below 8 could not even cover the header, so it is rejected along with oversized ones.
  if (length < kHeader || length > kMaxFrame) return false;
  payload->assign(length - kHeader, '\0');
  return ReadFull(fd, payload->data(), payload->size());
}

// With crlf on, "a\nb" becomes "a\r\nb" plus a trailing 00 byte; with it off the text goes out
// unchanged.
std::string ReplyPayload(const std::string& text, bool crlf) {
  if (!crlf) return text;
  std::string out = absl::StrReplaceAll(text, {{"\n", "\r\n"}});
  out.push_back('\0');
  return out;
}

// Control's multi-line answer: {"x","y"} gives "ok\nx\ny\n.", and an empty list gives "ok\n.".
std::string AnswerLines(const std::vector<std::string>& lines) {
  return absl::StrCat("ok\n", absl::StrJoin(lines, "\n"), lines.empty() ? "" : "\n", ".");
}

}  // namespace

// The length field is written least significant byte first, so 0x01020304 goes out as 04 03 02 01;
// it is taken as given, so it may disagree with the payload.
std::string RawFrame(uint32_t length_field, const std::string& payload) {
  std::string out("\x00\x00\x0d\x0a", 4);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((length_field >> shift) & 0xff));
  }
  return out + payload;
}

std::string Frame(const std::string& payload) {
  // Adds the 8 header bytes: a 5-byte payload gets length field 13.
  return RawFrame(static_cast<uint32_t>(payload.size() + kHeader), payload);
}

SimulatorOptions SimulatorOptions::Large(const std::string& password) {
  SimulatorOptions o;
  // The only account in this preset; the rights string is passed through as given.
  o.accounts.push_back(Account{"admin", password, "FF"});
  o.world.maps = 40;
  o.world.players = 64;
  o.world.chat_lines = 30;
  return o;
}

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), world_(options_.world), accounts_(options_.accounts) {}

// Stop returns at once when stopping_ is already set, so an explicit Stop before destruction is
// harmless.
Simulator::~Simulator() { Stop(); }

absl::StatusOr<int> Simulator::Start() {
  if (!options_.admin_cfg_path.empty()) {
    absl::StatusOr<AdminCfg> cfg = ReadAdminCfg(options_.admin_cfg_path);
    if (!cfg.ok()) return cfg.status();
    absl::MutexLock lock(&mu_);
    // admin.cfg accounts go after the in-code ones, and Login takes the first name match, so an
    // in-code account wins over a file account of the same name.
    accounts_.insert(accounts_.end(), cfg->accounts.begin(), cfg->accounts.end());
    ip_restrict_ = cfg->ip_restrict;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return absl::InternalError("socket failed");
  const int one = 1;
  // Lets a restarted simulator bind the same port without waiting for old connections to time out.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    return absl::InvalidArgumentError("not an IPv4 address: " + options_.host);
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    const int err = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    return absl::UnavailableError(
        absl::StrFormat("cannot listen on %s:%d: %s", options_.host, options_.port, strerror(err)));
  }
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks the port; reading it back here is the only way to learn it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  // The clock thread exists only when a positive tick is set; otherwise tests drive time through
  // Tick.
  if (options_.tick > absl::ZeroDuration()) clock_thread_ = std::thread([this] { ClockLoop(); });
  return port_;
}

void Simulator::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutting down every session socket makes its blocked recv return, so each session leaves its
    // loop and calls SessionEnded.
    for (const auto& [id, fd] : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread must be gone before waiting on live_sessions_, or a late connection could
  // raise the count after the wait began.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (clock_thread_.joinable()) clock_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  {
    absl::MutexLock lock(&mu_);
    // Waits until every session thread has run SessionEnded; live_sessions_ is raised in
    // AcceptLoop and lowered only there.
    mu_.Await(absl::Condition(
        +[](int* live) { return *live == 0; }, &live_sessions_));
  }
  // After the wait every session id is in ended_sessions_, so this joins all remaining session
  // threads.
  JoinEndedSessions();
}

void Simulator::JoinEndedSessions() {
  std::vector<std::thread> ended;
  {
    absl::MutexLock lock(&mu_);
    for (int id : ended_sessions_) {
      auto it = session_threads_.find(id);
      if (it == session_threads_.end()) continue;
      // The thread object is moved out under mu_ and joined after the lock is released, so joining
      // never blocks other users of mu_.
      ended.push_back(std::move(it->second));
      session_threads_.erase(it);
    }
    ended_sessions_.clear();
  }
  // Each of them has only its return left to do.
  for (std::thread& t : ended) t.join();
}

void Simulator::AcceptLoop() {
  for (;;) {
    // Reaps sessions that ended since the last connection, so finished threads do not pile up in
    // session_threads_.
    JoinEndedSessions();
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // errno is saved before taking the mutex, since locking could change it.
    const int accept_errno = errno;
    absl::MutexLock lock(&mu_);
    if (stopping_) {
      // A connection that arrives while stopping is closed at once and gets no session.
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      // EINTR and ECONNABORTED are transient and retried; any other accept error, including the
      // one a shut-down listener gives, ends the loop.
      if (accept_errno == EINTR || accept_errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    // Disables Nagle so each small reply frame leaves at once rather than waiting to be coalesced.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    // Connection ids start at 1 and also serve as the ReceivedCommand connection number.
    const int id = ++connections_;
    open_fds_[id] = fd;
    ++live_sessions_;
    // The thread is stored while mu_ is still held, and SessionEnded needs mu_, so the map entry
    // exists before the session can report its end.
    session_threads_[id] =
        std::thread([this, fd, id, address = std::string(text)] { Session(fd, id, address); });
  }
}

void Simulator::SessionEnded(int id) {
  absl::MutexLock lock(&mu_);
  auto it = open_fds_.find(id);
  if (it != open_fds_.end()) {
    // The session's socket is closed only here; removing it from open_fds_ keeps Stop and
    // DropConnections from shutting down a reused fd number.
    close(it->second);
    open_fds_.erase(it);
  }
  ended_sessions_.push_back(id);
  --live_sessions_;
}

bool Simulator::Login(int fd, int id, const std::string& peer, bool* chat_allowed) {
  (void)id;
  int size;
  {
    absl::MutexLock lock(&mu_);
    size = challenge_size_;
  }
  std::string challenge(static_cast<size_t>(size), '\0');
  // RAND_bytes returns 1 on success; a size of 0 skips it and sends an empty challenge.
  if (size > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()), size) != 1) {
    return false;
  }
  if (!WriteFull(fd, Frame(challenge))) return false;
  std::string block;
  // The client's whole next frame is taken as the login block.
  if (!ReadFrame(fd, &block)) return false;

  const std::string used = challenge.substr(0, kChallengeUsed);
  const std::string user = UserFromLoginBlock(used, block);
  bool ok = false;
  std::string account_name;
  {
    absl::MutexLock lock(&mu_);
    const bool refuse = refuse_logins_ || (options_.refuse_login_in_menu && world_.MapChanging()) ||
                        !AddressAllowed(peer, ip_restrict_) || used.size() < kChallengeUsed;
    if (!refuse) {
      // The first account whose name (cut to the block's 32 bytes) matches.
      for (const Account& a : accounts_) {
        // Only the first matching account is tried: if its block does not match, later accounts of
        // the same name are not checked.
        if (!absl::EqualsIgnoreCase(absl::string_view(a.user).substr(0, kChallengeUsed), user)) {
          continue;
        }
        ok = block == ExpectedLoginBlock(used, user, a.password);
        *chat_allowed = RightsAllowChat(a.rights);
        account_name = a.user;
        break;
      }
    }
    if (ok) {
      ++logins_;
    } else {
      ++login_failures_;
    }
  }
  const std::string verdict =
      ok ? absl::StrFormat(replies::kLoginOk, account_name) : replies::kLoginFailed;
  // The verdict is always sent, but a failed write is ignored; the return value alone decides
  // whether the session goes on.
  WriteFull(fd, Frame(ReplyPayload(verdict, options_.crlf_replies)));
  return ok;
}

void Simulator::Session(int fd, int id, std::string peer) {
  bool chat_allowed = false;
  if (Login(fd, id, peer, &chat_allowed)) {
    std::string payload;
    while (ReadFrame(fd, &payload)) {
      // The command is the payload up to its first 00 byte, or the whole payload when it has none.
      const std::string command = payload.substr(0, payload.find('\0'));
      std::string out;
      absl::Duration delay;
      bool silent = false;
      {
        absl::MutexLock lock(&mu_);
        // Every command is recorded before any fault applies, so stalled and scripted commands
        // still show in Received.
        received_.push_back(ReceivedCommand{id, command});
        delay = reply_delay_;
        // Precedence per command: a pending stall first, then the oldest scripted raw reply, then
        // the World's answer.
        if (stall_replies_ > 0) {
          --stall_replies_;
          silent = true;
        } else if (!raw_replies_.empty()) {
          out = std::move(raw_replies_.front());
          raw_replies_.erase(raw_replies_.begin());
        } else {
          out = Frame(ReplyPayload(world_.Execute(command, chat_allowed), options_.crlf_replies));
        }
      }
      if (silent) continue;
      // Delay and write happen after the lock is released, so a slow reply or slow client does not
      // block other sessions or control calls.
      if (delay > absl::ZeroDuration()) absl::SleepFor(delay);
      // A failed write ends the session, which then reaches SessionEnded like a closed connection.
      if (!WriteFull(fd, out)) break;
    }
  }
  SessionEnded(id);
}

void Simulator::ClockLoop() {
  absl::MutexLock lock(&mu_);
  while (!mu_.AwaitWithTimeout(absl::Condition(&stopping_), options_.tick)) world_.Tick();
}

void Simulator::AddAccount(const std::string& user, const std::string& password,
                           const std::string& rights) {
  absl::MutexLock lock(&mu_);
  for (Account& a : accounts_) {
    // Names match in any letter case, and a replacement takes the new spelling; for example adding
    // "ADMIN" replaces "admin".
    if (absl::EqualsIgnoreCase(a.user, user)) {
      a = Account{user, password, rights};
      return;
    }
  }
  accounts_.push_back(Account{user, password, rights});
}

void Simulator::Tick(int n) {
  absl::MutexLock lock(&mu_);
  for (int i = 0; i < n; ++i) world_.Tick();
}

int Simulator::AddPlayer(const std::string& name, int team) {
  absl::MutexLock lock(&mu_);
  return world_.AddPlayer(name, team);
}

bool Simulator::RemovePlayer(const std::string& name) {
  absl::MutexLock lock(&mu_);
  return world_.RemovePlayer(name);
}

bool Simulator::AddKill(const std::string& killer, const std::string& victim) {
  absl::MutexLock lock(&mu_);
  return world_.AddKill(killer, victim);
}

bool Simulator::SetScore(const std::string& name, int kills, int deaths) {
  absl::MutexLock lock(&mu_);
  return world_.SetScore(name, kills, deaths);
}

void Simulator::AddChatLine(const std::string& line) {
  absl::MutexLock lock(&mu_);
  world_.AddChatLine(line);
}

void Simulator::Say(const std::string& player, const std::string& text) {
  absl::MutexLock lock(&mu_);
  world_.Say(player, text);
}

void Simulator::InstallMap(const std::string& file) {
  absl::MutexLock lock(&mu_);
  world_.InstallMap(file);
}

std::string Simulator::Execute(const std::string& command) {
  absl::MutexLock lock(&mu_);
  return world_.Execute(command, true);
}

std::vector<SimPlayer> Simulator::Players() {
  absl::MutexLock lock(&mu_);
  return world_.players();
}

std::vector<std::string> Simulator::Rotation() {
  absl::MutexLock lock(&mu_);
  return world_.rotation();
}

std::string Simulator::CurrentMission() {
  absl::MutexLock lock(&mu_);
  const auto& rotation = world_.rotation();
  const int current = world_.current();
  // Returns an empty string when the current position lies outside the rotation.
  return current >= 0 && current < static_cast<int>(rotation.size()) ? rotation[current] : "";
}

std::vector<std::string> Simulator::ChatLines() {
  absl::MutexLock lock(&mu_);
  return std::vector<std::string>(world_.chat().begin(), world_.chat().end());
}

void Simulator::DropConnections() {
  absl::MutexLock lock(&mu_);
  // Only shuts the sockets down; each session then ends on its own and SessionEnded closes the fd.
  for (const auto& [id, fd] : open_fds_) shutdown(fd, SHUT_RDWR);
}

void Simulator::StallReplies(int n) {
  absl::MutexLock lock(&mu_);
  // Replaces any remaining count rather than adding to it; n of 0 or below stalls nothing.
  stall_replies_ = n;
}

void Simulator::ScriptRawReply(std::string bytes) {
  absl::MutexLock lock(&mu_);
  // Queued first in, first out; each entry answers the next command on whichever connection sends
  // one.
  raw_replies_.push_back(std::move(bytes));
}

void Simulator::SetRefuseLogins(bool on) {
  absl::MutexLock lock(&mu_);
  refuse_logins_ = on;
}

void Simulator::SetMapChanging(bool on) {
  absl::MutexLock lock(&mu_);
  world_.SetForcedMenu(on);
}

void Simulator::SetReplyDelay(absl::Duration delay) {
  absl::MutexLock lock(&mu_);
  reply_delay_ = delay;
}

void Simulator::SetChallengeSize(int bytes) {
  absl::MutexLock lock(&mu_);
  // Negative sizes become 0, which sends an empty challenge and so fails every login.
  challenge_size_ = bytes < 0 ? 0 : bytes;
}

std::vector<ReceivedCommand> Simulator::Received() {
  absl::MutexLock lock(&mu_);
  return received_;
}

std::vector<std::string> Simulator::ReceivedTexts() {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const ReceivedCommand& c : received_) out.push_back(c.text);
  return out;
}

void Simulator::ClearReceived() {
  absl::MutexLock lock(&mu_);
  received_.clear();
}

int Simulator::Connections() {
  absl::MutexLock lock(&mu_);
  return connections_;
}

int Simulator::Logins() {
  absl::MutexLock lock(&mu_);
  return logins_;
}

int Simulator::LoginFailures() {
  absl::MutexLock lock(&mu_);
  return login_failures_;
}

std::string Simulator::Control(const std::string& line) {
  const absl::string_view trimmed = absl::StripAsciiWhitespace(line);
  const size_t space = trimmed.find(' ');
  // The verb is matched in lower case, but rest keeps its case, so player names and commands pass
  // through unchanged.
  const std::string verb = absl::AsciiStrToLower(trimmed.substr(0, space));
  const std::string rest(
      space == absl::string_view::npos ? "" : absl::StripAsciiWhitespace(trimmed.substr(space)));
  const auto on_off = [&](bool* out) {
    // Only the exact lower-case words "on" and "off" are accepted.
    if (rest == "on" || rest == "off") {
      *out = rest == "on";
      return true;
    }
    return false;
  };
  int n = 0;
  bool flag = false;

  if (verb == "port") return absl::StrCat("ok ", port_);
  if (verb == "tick") {
    if (!rest.empty() && !absl::SimpleAtoi(rest, &n)) return "error tick N";
    // A bare "tick" runs one tick; "tick 5" runs five.
    Tick(rest.empty() ? 1 : n);
    return "ok";
  }
  if (verb == "join") {
    // "join NAME" or "join NAME|TEAM"
    std::vector<std::string> parts = absl::StrSplit(rest, '|');
    int team = 0;
    // "join Bob|2" puts Bob on team 2; with no team given, team 0 lets the World choose the
    // smaller team.
    if (parts.size() > 1 && !absl::SimpleAtoi(parts[1], &team)) return "error join NAME[|TEAM]";
    const int index = AddPlayer(parts[0], team);
    return index < 0 ? "error cannot join" : absl::StrCat("ok ", index);
  }
  if (verb == "leave") return RemovePlayer(rest) ? "ok" : "error no such player";
  if (verb == "kill") {
    // "kill KILLER|VICTIM", or two words
    std::vector<std::string> parts;
    if (absl::StrContains(rest, "|")) {
      parts = absl::StrSplit(rest, '|');
    } else {
      // "kill A B" and "kill A|B" both work; "kill |B" gives an empty killer, which the World
      // records as a death with no kill.
      parts = absl::StrSplit(rest, ' ', absl::SkipEmpty());
    }
    if (parts.size() != 2) return "error kill KILLER|VICTIM";
    return AddKill(parts[0], parts[1]) ? "ok" : "error no such player";
  }
  if (verb == "score") {
    // "score NAME|KILLS|DEATHS"
    std::vector<std::string> parts = absl::StrSplit(rest, '|');
    int kills = 0;
    int deaths = 0;
    if (parts.size() != 3 || !absl::SimpleAtoi(parts[1], &kills) ||
        !absl::SimpleAtoi(parts[2], &deaths) || kills < 0 || deaths < 0) {
      return "error score NAME|KILLS|DEATHS";
    }
    return SetScore(parts[0], kills, deaths) ? "ok" : "error no such player";
  }
  if (verb == "say") {
    // "say NAME|TEXT"
    const size_t bar = rest.find('|');
    if (bar == std::string::npos) return "error say NAME|TEXT";
    // Splits at the first bar only, so the chat text itself may contain bars.
    Say(rest.substr(0, bar), rest.substr(bar + 1));
    return "ok";
  }
  if (verb == "chat") {
    AddChatLine(rest);
    return "ok";
  }
  if (verb == "install") {
    InstallMap(rest);
    return "ok";
  }
  // The World's reply lines are wrapped in the multi-line "ok ... ." answer.
  if (verb == "exec") return AnswerLines(absl::StrSplit(Execute(rest), '\n'));
  if (verb == "drop") {
    DropConnections();
    return "ok";
  }
  if (verb == "stall") {
    if (!absl::SimpleAtoi(rest, &n)) return "error stall N";
    StallReplies(n);
    return "ok";
  }
  if (verb == "badlen") {
    uint32_t length = 0;
    if (!absl::SimpleAtoi(rest, &length)) return "error badlen N";
    // "badlen 4" queues a frame whose length field says 4 with no payload, a length the receiver
    // should reject.
    ScriptRawReply(RawFrame(length, ""));
    return "ok";
  }
  if (verb == "refuse") {
    if (!on_off(&flag)) return "error refuse on|off";
    SetRefuseLogins(flag);
    return "ok";
  }
  if (verb == "menu") {
    if (!on_off(&flag)) return "error menu on|off";
    SetMapChanging(flag);
    return "ok";
  }
  if (verb == "delay") {
    if (!absl::SimpleAtoi(rest, &n)) return "error delay MS";
    SetReplyDelay(absl::Milliseconds(n));
    return "ok";
  }
  if (verb == "received") return AnswerLines(ReceivedTexts());
  if (verb == "clear") {
    ClearReceived();
    return "ok";
  }
  if (verb == "stats") {
    // Locks mu_ directly to read the counters and World sizes in one consistent snapshot.
    absl::MutexLock lock(&mu_);
    return absl::StrFormat("ok connections=%d logins=%d failures=%d players=%d missions=%d",
                           connections_, logins_, login_failures_,
                           static_cast<int>(world_.players().size()),
                           static_cast<int>(world_.rotation().size()));
  }
  return "error unknown control command";
}

}  // namespace ratsim
