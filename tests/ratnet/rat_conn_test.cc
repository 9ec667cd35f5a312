/*
 * Tests ratConn, the client that logs in to Remote Admin through a challenge block and runs
 * command batches, against an in-process simulator with one full-rights account and three players.
 * Each batch goes through doBatchAt with an endpoint and a password. The connection is opened and
 * logged in on demand, reused while the endpoint and password stay the same, and a GET GAMESTATE
 * guard is sent before the batch's commands. The tests pin down the error texts and how they are
 * recognised, the retry and close rules, input checks, frame length limits, and the locking that
 * keeps concurrent batches whole. TakeReceived reads and clears the simulator's record of
 * commands, so each check sees only the latest traffic.
 */
#include "ratnet/rat_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ratsim/simulator.h"

namespace dmk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr char kPassword[] = "s3cret!pw";
// Every kind of refusal gives this same text. Callers tell the error apart with IsLoginRefused,
// not by its text (see FixedErrorsStayRecognisableWhenWrapped).
constexpr char kLoginRefused[] =
    "Remote Admin refused the login: wrong user or password, this PC's address is not "
    "allowed in admin.cfg, or the map is changing";

// A port on which nothing listens (bound, then closed again).
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in addr asks the system for a free port, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class RatConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ratsim::SimulatorOptions options;
    options.accounts.push_back(ratsim::Account{"admin", kPassword, "FF"});
    options.world.players = 3;
    sim_ = std::make_unique<ratsim::Simulator>(std::move(options));
    absl::StatusOr<int> port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.status();
    // The endpoint holds the host, the port and the user name; the password is passed with each
    // batch instead.
    endpoint_ = RatEndpoint{"127.0.0.1", *port, "admin"};
  }

  absl::StatusOr<std::vector<std::string>> Run(const std::vector<std::string>& cmds,
                                               const std::string& password = kPassword) {
    // Every helper batch goes through the fixture's single ratConn, so successive Run calls can
    // reuse its connection.
    return conn_.doBatchAt(endpoint_, password, cmds);
  }

  // Commands the server got since the last call.
  std::vector<std::string> TakeReceived() {
    std::vector<std::string> got = sim_->ReceivedTexts();
    sim_->ClearReceived();
    return got;
  }

  std::unique_ptr<ratsim::Simulator> sim_;
  RatEndpoint endpoint_;
  // A single connection object per test; tests check its isOpen state after failures.
  ratConn conn_;
};

TEST_F(RatConnTest, LogsInThroughTheChallengeAndRunsCommands) {
  absl::StatusOr<std::vector<std::string>> answers = Run({"PLAYER LIST"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_THAT((*answers)[0], HasSubstr("Viper"));
  // CR LF and the trailing 00 of the server's reply are gone.
  EXPECT_FALSE(absl::StrContains((*answers)[0], "\r"));
  EXPECT_FALSE(absl::StrContains((*answers)[0], std::string(1, '\0')));
  // One login and no failures: the server accepted the challenge-response block the client built.
  EXPECT_EQ(sim_->Logins(), 1);
  EXPECT_EQ(sim_->LoginFailures(), 0);
  // After a successful batch, the connection stays open for the next one.
  EXPECT_TRUE(conn_.isOpen());
}

TEST_F(RatConnTest, RefusedLoginIsTheFixedErrorAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool server_refuses;
  } cases[] = {
      {"wrong password", "admin", "wrong-password", false},
      {"password differs in case", "admin", "S3CRET!PW", false},
      {"unknown user", "nobody", kPassword, false},
      {"server refuses everyone", "admin", kPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case makes the simulator refuse correct credentials; the earlier cases set
    // this back to false.
    sim_->SetRefuseLogins(c.server_refuses);
    RatEndpoint ep = endpoint_;
    ep.user = c.user;
    absl::StatusOr<std::vector<std::string>> answers =
        conn_.doBatchAt(ep, c.password, {"MISSION LIST"});
    ASSERT_FALSE(answers.ok());
    EXPECT_TRUE(IsLoginRefused(answers.status()));
    EXPECT_FALSE(IsMapChanging(answers.status()));
    EXPECT_EQ(answers.status().message(), kLoginRefused);
    // A refused login leaves nothing open, so the next case logs in from scratch.
    EXPECT_FALSE(conn_.isOpen());
  }
  // No command text reached the server in any case, because refusal comes before the guard is
  // sent.
  EXPECT_THAT(sim_->ReceivedTexts(), IsEmpty());
}

TEST_F(RatConnTest, FixedErrorsStayRecognisableWhenWrapped) {
  // WrapRatError puts the context and a colon before the message, as the StrCat below spells out,
  // and IsLoginRefused still recognises the result.
  const absl::Status wrapped = WrapRatError("refresh failed", LoginRefusedError());
  EXPECT_TRUE(IsLoginRefused(wrapped));
  EXPECT_EQ(wrapped.message(), absl::StrCat("refresh failed: ", kLoginRefused));
  // Wrapping twice still leaves the map-change error recognisable.
  EXPECT_TRUE(IsMapChanging(WrapRatError("a", WrapRatError("b", MapChangingError()))));
  // Identity, not text: the same sentence built by hand is not the error.
  EXPECT_FALSE(IsLoginRefused(absl::PermissionDeniedError(kLoginRefused)));
  EXPECT_FALSE(IsMapChanging(absl::UnavailableError(MapChangingError().message())));
}

TEST_F(RatConnTest, GuardGoesFirstSoNCommandsMakeNPlusOneFrames) {
  std::vector<std::pair<int, int>> progress;
  absl::StatusOr<std::vector<std::string>> answers =
      conn_.doBatchAt(endpoint_, kPassword, {"MISSION LIST", "PLAYER LIST", "GET GAMESETTINGS"},
                      [&](int done, int total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(answers.ok()) << answers.status();
  // The server received four texts for three commands, with the guard first.
  EXPECT_THAT(TakeReceived(),
              ElementsAre("GET GAMESTATE", "MISSION LIST", "PLAYER LIST", "GET GAMESETTINGS"));
  ASSERT_EQ(answers->size(), 3u);
  // Replies come back one per command in command order; the guard's reply is dropped.
  EXPECT_THAT((*answers)[0], StartsWith("1: VrK_CQB_TR.bms"));
  EXPECT_THAT((*answers)[1], StartsWith("NAME"));
  EXPECT_THAT((*answers)[2], HasSubstr("FriendlyFire = 0"));
  // The guard is not counted.
  EXPECT_THAT(progress, ElementsAre(Pair(1, 3), Pair(2, 3), Pair(3, 3)));
}

TEST_F(RatConnTest, ABatchOfOnlyGetGamestateIsSentOnceInAnyLetterCase) {
  // A batch of GET GAMESTATE alone, matched in any letter case, is sent once exactly as typed,
  // with no guard before it.
  for (const char* cmd : {"GET GAMESTATE", "get gamestate", "Get GameState"}) {
    absl::StatusOr<std::vector<std::string>> answers = Run({cmd});
    ASSERT_TRUE(answers.ok()) << answers.status();
    EXPECT_THAT(*answers, ElementsAre(StartsWith("Current State = PLAYING")));
    EXPECT_THAT(TakeReceived(), ElementsAre(cmd));
  }
  // Twice in one batch is not "only that command": the guard comes first.
  ASSERT_TRUE(Run({"GET GAMESTATE", "GET GAMESTATE"}).ok());
  EXPECT_THAT(TakeReceived(), ElementsAre("GET GAMESTATE", "GET GAMESTATE", "GET GAMESTATE"));
}

TEST_F(RatConnTest, ReusesTheConnectionUntilTheKeyChanges) {
  ASSERT_TRUE(Run({"MISSION LIST"}).ok());
  ASSERT_TRUE(Run({"PLAYER LIST"}).ok());
  // The second batch reused the first connection: one connection and one login.
  EXPECT_EQ(sim_->Connections(), 1);
  EXPECT_EQ(sim_->Logins(), 1);

  // A new password means a new login on a new connection.
  sim_->AddAccount("admin", "n3w-password", "FF");
  ASSERT_TRUE(Run({"PLAYER LIST"}, "n3w-password").ok());
  EXPECT_EQ(sim_->Connections(), 2);
  EXPECT_EQ(sim_->Logins(), 2);

  // So does another user name, even one that differs only in letter case.
  RatEndpoint ep = endpoint_;
  ep.user = "ADMIN";
  // The server matches user names in any letter case (see ChecksLoginsAgainstAdminCfg), so this
  // login works. The client's key compares names exactly, though, so it opens a new connection.
  ASSERT_TRUE(conn_.doBatchAt(ep, "n3w-password", {"PLAYER LIST"}).ok());
  EXPECT_EQ(sim_->Connections(), 3);
  EXPECT_EQ(sim_->Logins(), 3);
}

TEST_F(RatConnTest, LongNamesAndPasswordsAreCutInTheBlockButNotInTheKey) {
  // The user is 40 bytes and the password 41, both over the 32 bytes the login block carries.
  const std::string user(40, 'u');
  const std::string password = std::string(32, 'p') + "-tail-one";
  sim_->AddAccount(user, password, "FF");
  RatEndpoint ep = endpoint_;
  ep.user = user;
  ASSERT_TRUE(conn_.doBatchAt(ep, password, {"MISSION LIST"}).ok());
  EXPECT_EQ(sim_->Logins(), 1);
  // The server sees only the first 32 bytes, so another tail logs in too; but
  // the key holds the whole text, so that is a new login.
  ASSERT_TRUE(conn_.doBatchAt(ep, std::string(32, 'p') + "-tail-two", {"MISSION LIST"}).ok());
  EXPECT_EQ(sim_->Logins(), 2);
  EXPECT_EQ(sim_->Connections(), 2);
}

TEST_F(RatConnTest, RetriesSilentlyWhenTheServerClosedBetweenBatches) {
  ASSERT_TRUE(Run({"MISSION LIST"}).ok());
  // The server closes its side while the client still holds the connection as open.
  sim_->DropConnections();
  absl::StatusOr<std::vector<std::string>> answers = Run({"PLAYER LIST"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  EXPECT_THAT(*answers, ElementsAre(StartsWith("NAME")));
  // The stale connection was replaced by a new one with a new login, and no error reached the
  // caller.
  EXPECT_EQ(sim_->Connections(), 2);
  EXPECT_EQ(sim_->Logins(), 2);
}

TEST_F(RatConnTest, ReadTimeOutIsNotRetriedAndClosesTheConnection) {
  RatLimits limits;
  // Long enough for a slow (sanitized) login; the stalled reply never comes.
  limits.read_frame = absl::Seconds(2);
  // This ratConn uses its own limits and is separate from the fixture's.
  ratConn conn(limits);
  ASSERT_TRUE(conn.doBatchAt(endpoint_, kPassword, {"MISSION LIST"}).ok());
  TakeReceived();

  // The simulator holds back its reply, so the client's read runs into the read_frame limit.
  sim_->StallReplies(1);
  absl::StatusOr<std::vector<std::string>> answers =
      conn.doBatchAt(endpoint_, kPassword, {"PLAYER LIST"});
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.status().message(), "lost the connection to Remote Admin (read: i/o timeout)");
  EXPECT_FALSE(conn.isOpen());
  EXPECT_EQ(sim_->Connections(), 1);  // no second attempt
  // Only the guard was sent; the batch stopped at its unanswered reply, before PLAYER LIST.
  EXPECT_THAT(TakeReceived(), ElementsAre("GET GAMESTATE"));

  // The next batch starts over with a fresh login.
  ASSERT_TRUE(conn.doBatchAt(endpoint_, kPassword, {"PLAYER LIST"}).ok());
  EXPECT_EQ(sim_->Connections(), 2);
}

TEST_F(RatConnTest, MapChangeStopsTheBatchAtTheGuard) {
  ASSERT_TRUE(Run({"MISSION LIST"}).ok());
  TakeReceived();
  // From here on, the simulator reports a map change in progress.
  sim_->SetMapChanging(true);

  absl::StatusOr<std::vector<std::string>> answers = Run({"MISSION CYCLE", "PLAYER LIST"});
  ASSERT_FALSE(answers.ok());
  EXPECT_TRUE(IsMapChanging(answers.status()));
  EXPECT_EQ(answers.status().message(), "the server is changing map; try again in a moment");
  // The guard's reply showed the change, so neither MISSION CYCLE nor PLAYER LIST was sent.
  EXPECT_THAT(TakeReceived(), ElementsAre("GET GAMESTATE"));

  // Asking for the state alone is no batch to guard: the reply comes back.
  answers = Run({"GET GAMESTATE"});
  ASSERT_TRUE(answers.ok()) << answers.status();
  // The state reply names the menu.
  EXPECT_THAT(*answers, ElementsAre(HasSubstr("MENU")));

  // A new login during the change is refused by the server.
  conn_.close();
  answers = Run({"PLAYER LIST"});
  ASSERT_FALSE(answers.ok());
  EXPECT_TRUE(IsLoginRefused(answers.status()));
}

TEST_F(RatConnTest, ReplyFrameLengths) {
  // The length field counts the 8 header bytes, so lengths below 8 are refused. The largest
  // accepted length is 1048576, that is 1048568 payload bytes plus 8; 1048577 is refused.
  struct Case {
    const char* name;
    std::string raw;  // the reply as it goes on the wire
    bool ok;
    std::string want;  // reply text, or the error text
  } cases[] = {
      {"length 8: empty reply", ratsim::RawFrame(8, ""), true, ""},
      {"length 7 refused", ratsim::RawFrame(7, ""), false,
       "lost the connection to Remote Admin (unexpected answer from the server (length 7))"},
      {"length 0 refused", ratsim::RawFrame(0, ""), false,
       "lost the connection to Remote Admin (unexpected answer from the server (length 0))"},
      {"length 1048577 refused", ratsim::RawFrame(1048577, ""), false,
       "lost the connection to Remote Admin (unexpected answer from the server (length "
       "1048577))"},
      {"largest frame accepted", ratsim::Frame(std::string(1048568, 'x')), true,
       std::string(1048568, 'x')},
      {"CR LF and trailing 00s", ratsim::Frame(std::string("one\r\ntwo\r\nthree\r\0\0", 19)), true,
       "one\ntwo\nthree\r"},
  };
  // Each case scripts the raw bytes of the next reply. GET GAMESTATE alone goes without a guard,
  // so the scripted frame is its answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ScriptRawReply(c.raw);
    absl::StatusOr<std::vector<std::string>> answers = Run({"GET GAMESTATE"});
    ASSERT_EQ(answers.ok(), c.ok) << answers.status();
    if (c.ok) {
      EXPECT_THAT(*answers, ElementsAre(c.want));
      // A good frame keeps the connection open, while a refused length closes it, as the else
      // branch checks.
      EXPECT_TRUE(conn_.isOpen());
    } else {
      EXPECT_EQ(answers.status().message(), c.want);
      EXPECT_FALSE(conn_.isOpen());
    }
  }
}

TEST_F(RatConnTest, ShortChallengeMeansNoLogin) {
  // 31 bytes is one short of the 32-byte challenge the login block needs.
  sim_->SetChallengeSize(31);
  absl::StatusOr<std::vector<std::string>> answers = Run({"MISSION LIST"});
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.status().message(),
            "no login challenge from Remote Admin. Is the server hosted?");
  // This is not a refused login, because no credentials were checked.
  EXPECT_FALSE(IsLoginRefused(answers.status()));
  // A longer challenge is fine: only its first 32 bytes count.
  sim_->SetChallengeSize(48);
  EXPECT_TRUE(Run({"MISSION LIST"}).ok());
}

TEST_F(RatConnTest, NobodyListening) {
  const int port = UnusedPort();
  RatEndpoint ep{"127.0.0.1", port, "admin"};
  // The command text does not matter, since connecting fails before anything is sent.
  absl::StatusOr<std::vector<std::string>> answers = conn_.doBatchAt(ep, kPassword, {"X"});
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(
      answers.status().message(),
      absl::StrFormat("Remote Admin does not answer on 127.0.0.1:%d. Is the server hosted?", port));
}

TEST_F(RatConnTest, CommandsWithLineBreaksOrZerosAreNotSent) {
  // A line feed, a carriage return or an embedded 00 byte in any command rejects the whole batch,
  // even when an earlier command is fine.
  for (const std::string& bad : {std::string("CHAT SEND hi\nPLAYER BAN 1"),
                                 std::string("CHAT SEND hi\r"), std::string("SET A 1\0B", 9)}) {
    absl::StatusOr<std::vector<std::string>> answers = Run({"MISSION LIST", bad});
    ASSERT_FALSE(answers.ok());
    EXPECT_EQ(answers.status().message(),
              "a Remote Admin command cannot contain a line break or a 00 byte");
  }
  EXPECT_THAT(sim_->ReceivedTexts(), IsEmpty());
  // The check runs before connecting: no connection was made and no text went on the wire.
  EXPECT_EQ(sim_->Connections(), 0);
}

TEST_F(RatConnTest, ConcurrentBatchesDoNotInterleave) {
  // A delay on each reply gives the two threads time to overlap, so interleaving would show if the
  // batches were not kept apart.
  sim_->SetReplyDelay(absl::Milliseconds(2));
  constexpr int kPerBatch = 12;
  const auto batch = [](const std::string& tag) {
    std::vector<std::string> cmds;
    for (int i = 0; i < kPerBatch; ++i) cmds.push_back(absl::StrFormat("ECHO %s%02d", tag, i));
    return cmds;
  };
  // Both threads wait on the notification so that their batches start together.
  absl::Notification go;
  absl::StatusOr<std::vector<std::string>> a, b;
  std::thread ta([&] {
    go.WaitForNotification();
    a = Run(batch("A"));
  });
  std::thread tb([&] {
    go.WaitForNotification();
    b = Run(batch("B"));
  });
  go.Notify();
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_TRUE(b.ok()) << b.status();
  for (int i = 0; i < kPerBatch; ++i) {
    EXPECT_THAT((*a)[i], HasSubstr(batch("A")[i]));
    EXPECT_THAT((*b)[i], HasSubstr(batch("B")[i]));
  }
  // On the wire: one whole batch (guard first), then the other.
  const std::vector<std::string> got = TakeReceived();
  // Each batch is 12 commands plus its guard, so 26 texts in all.
  ASSERT_EQ(got.size(), 2u * (kPerBatch + 1));
  // got[0] is the first guard, so got[1] is the first command of whichever batch ran first. "ECHO
  // " is five characters, so position 5 holds its tag.
  const std::string first_tag = got[1].substr(5, 1);
  const std::string second_tag = first_tag == "A" ? "B" : "A";
  std::vector<std::string> want = {"GET GAMESTATE"};
  for (const std::string& c : batch(first_tag)) want.push_back(c);
  want.push_back("GET GAMESTATE");
  for (const std::string& c : batch(second_tag)) want.push_back(c);
  // The exact order shows that one batch finished before the other began.
  EXPECT_EQ(got, want);
}

TEST(IsClosedTest, Texts) {
  // isClosed spots a closed connection by fixed substrings in the message. Timeouts, frame length
  // errors and an OK status do not count.
  struct Case {
    absl::Status status;
    bool want;
  } cases[] = {
      {absl::UnavailableError("read: connection reset by peer"), true},
      {absl::UnavailableError("write: broken pipe"), true},
      {absl::UnavailableError("An existing connection was forcibly closed by the remote host"),
       true},
      {absl::UnavailableError("connection aborted"), true},
      {absl::UnavailableError("use of closed network connection"), true},
      {absl::DeadlineExceededError("read: i/o timeout"), false},
      {absl::DataLossError("unexpected answer from the server (length 7)"), false},
      {absl::UnavailableError("Connection Reset"), false},  // case-sensitive
      {absl::OkStatus(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isClosed(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace dmk
