#include "ratnet/frame.h"

#include <cstdint>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace dmk {
namespace {

// The game server's own formulation of the login block: a 16-bit generator
// x -> x * 78665521 + 1 and a seed ((L + sum) * 78665521 + 3933276051), both
// kept to 16 bits, of which only the low byte reaches the block.
std::string ReferenceLoginBlock(const std::string& c, const std::string& user,
                                const std::string& password) {
  const auto gen = [](uint32_t x) -> uint32_t { return (x * 78665521u + 1u) & 0xffffu; };
  unsigned char b[65] = {};
  for (size_t i = 0; i < user.size() && i < 32; ++i) b[i] = static_cast<unsigned char>(user[i]);
  for (size_t i = 0; i < password.size() && i < 32; ++i) {
    b[32 + i] = static_cast<unsigned char>(password[i]);
  }
  const uint32_t len = static_cast<uint32_t>(c.size());
  uint32_t sum = len;
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t ci = static_cast<unsigned char>(c[i]);
    sum += ci * ci + i;
  }
  const uint32_t seed = (sum * 78665521u + 3933276051u) & 0xffffu;
  for (uint32_t j = 0; j < 65; ++j) b[j] = static_cast<unsigned char>(b[j] + c[j % len]);
  const uint32_t step = gen(seed);
  uint32_t x = gen(step);
  if (x % 2 == 1) {
    for (int lo = 0, hi = 64; lo < hi; ++lo, --hi) std::swap(b[lo], b[hi]);
  }
  uint32_t a = seed;
  for (uint32_t j = 0; j < 65; ++j) {
    x = gen(x);
    b[j] = static_cast<unsigned char>((b[j] + j + a + x) & 0xffu);
    a = (a + step) & 0xffffu;
  }
  return std::string(reinterpret_cast<char*>(b), 65);
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(LoginPacketTest, MatchesTheWideGeneratorForManyChallenges) {
  std::mt19937 rng(20240607);
  for (int round = 0; round < 500; ++round) {
    const std::string challenge = RandomBytes(rng, 32);
    const std::string user = round % 3 == 0 ? "admin" : RandomBytes(rng, rng() % 40);
    const std::string password = RandomBytes(rng, rng() % 45);
    const std::string got = loginPacket(challenge, user, password);
    ASSERT_EQ(got.size(), 65u);
    ASSERT_EQ(got, ReferenceLoginBlock(challenge, user, password)) << "round " << round;
  }
}

TEST(LoginPacketTest, ReversalHappensForSomeChallengesAndNotOthers) {
  // The parity of the generator decides the reversal; across many challenges
  // both occur, which shows as the user's first byte landing at either end.
  std::mt19937 rng(7);
  bool saw_front = false, saw_back = false;
  for (int round = 0; round < 200 && !(saw_front && saw_back); ++round) {
    const std::string challenge = RandomBytes(rng, 32);
    const std::string a = loginPacket(challenge, "A", "");
    const std::string b = loginPacket(challenge, "B", "");
    // Only one position differs between the two blocks: where user byte 0 went.
    int diff_at = -1;
    for (int j = 0; j < 65; ++j) {
      if (a[j] != b[j]) diff_at = j;
    }
    saw_front = saw_front || diff_at == 0;
    saw_back = saw_back || diff_at == 64;
  }
  EXPECT_TRUE(saw_front);
  EXPECT_TRUE(saw_back);
}

TEST(LoginPacketTest, UserAndPasswordAreCutTo32Bytes) {
  const std::string challenge(32, '\x5a');
  const std::string long_user(40, 'u'), long_pw(50, 'p');
  EXPECT_EQ(loginPacket(challenge, long_user, long_pw),
            loginPacket(challenge, long_user.substr(0, 32), long_pw.substr(0, 32)));
  // Byte 32 of the user must not spill into the password field.
  EXPECT_NE(loginPacket(challenge, std::string(32, 'u') + "X", ""),
            loginPacket(challenge, std::string(32, 'u'), "X"));
}

TEST(FrameTest, CommandFrameHasHeaderLengthAndTrailingZero) {
  const std::string frame = commandFrame("HELLO");
  ASSERT_EQ(frame.size(), 14u);
  EXPECT_EQ(frame, std::string("\x00\x00\x0d\x0a\x0e\x00\x00\x00HELLO\x00", 14));
  EXPECT_EQ(frameLength(reinterpret_cast<const unsigned char*>(frame.data())), 14u);
}

TEST(FrameTest, LengthFieldIsLittleEndian) {
  const std::string frame = encodeFrame(std::string(0x10203 - 8, 'x'));
  EXPECT_EQ(frame.substr(4, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(frameLength(reinterpret_cast<const unsigned char*>(frame.data())), 0x10203u);
}

TEST(FrameTest, ReplyText) {
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string("\0\0", 2), ""},
      {std::string("line one\r\nline two\r\n\0\0", 22), "line one\nline two\n"},
      {"lone\rcr", "lone\rcr"},
      {"a\r\r\nb", "a\r\nb"},
      // Only trailing zeros go; an inner one stays.
      {std::string("a\0b\0", 4), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(replyText(c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace dmk
