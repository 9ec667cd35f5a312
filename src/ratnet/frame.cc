/*
 * Builds and reads Remote Admin frames and computes the login block; each function stands alone
 * and keeps no state.
 */
#include "ratnet/frame.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/str_replace.h"

namespace dmk {

namespace {

// One step of the login generator, on bytes: x * 49 + 1.
uint8_t next(uint8_t x) { return static_cast<uint8_t>(x * 49 + 1); }

}  // namespace

std::string encodeFrame(absl::string_view payload) {
  // The length counts the 8 header bytes: a 5-byte payload gives 13, written low byte first as 0D
  // 00 00 00.
  const uint32_t total = static_cast<uint32_t>(payload.size() + kFrameHeaderSize);
  std::string frame;
  frame.reserve(total);
  frame.append("\x00\x00\x0d\x0a", 4);
  for (int shift = 0; shift < 32; shift += 8) {
    frame.push_back(static_cast<char>((total >> shift) & 0xff));
  }
  frame.append(payload.data(), payload.size());
  return frame;
}

std::string commandFrame(absl::string_view command) {
  std::string payload(command);
  // The trailing 00 byte is part of the payload, so the length counts it too.
  payload.push_back('\0');
  return encodeFrame(payload);
}

uint32_t frameLength(const unsigned char header[kFrameHeaderSize]) {
  return static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
         static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
}

// Example: the payload "a\r\nb\r" followed by two 00 bytes gives "a\nb\r".
std::string replyText(absl::string_view payload) {
  while (!payload.empty() && payload.back() == '\0') payload.remove_suffix(1);
  return absl::StrReplaceAll(payload, {{"\r\n", "\n"}});
}

std::string loginPacket(absl::string_view challenge, absl::string_view user,
                        absl::string_view password) {
  // The user name fills bytes 0 to 31 and the password bytes 32 to 63, with zero padding; the last
  // byte starts at zero.
  uint8_t b[kLoginBlockSize] = {};
  std::memcpy(b, user.data(), std::min(user.size(), kLoginFieldSize));
  std::memcpy(b + kLoginFieldSize, password.data(), std::min(password.size(), kLoginFieldSize));

  const size_t len = challenge.size();
  const auto c = [&](size_t i) { return static_cast<uint8_t>(challenge[i]); };

  uint8_t h = static_cast<uint8_t>(len);
  for (size_t i = 0; i < len; ++i) h = static_cast<uint8_t>(h + c(i) * c(i) + i);
  const uint8_t seed = static_cast<uint8_t>(h * 49 + 147);

  // Challenge bytes are added cyclically; an empty challenge skips this step, which avoids taking
  // j modulo zero.
  if (len > 0) {
    for (size_t j = 0; j < kLoginBlockSize; ++j) b[j] = static_cast<uint8_t>(b[j] + c(j % len));
  }

  const uint8_t step = next(seed);
  uint8_t x = next(step);
  // The whole block is reversed when the generator's second value is odd.
  if (x & 1) std::reverse(b, b + kLoginBlockSize);

  uint8_t a = seed;
  // Each byte then gains its position, a running sum that grows by step, and the next generator
  // value, all modulo 256.
  for (size_t j = 0; j < kLoginBlockSize; ++j) {
    x = next(x);
    b[j] = static_cast<uint8_t>(b[j] + j + a + x);
    a = static_cast<uint8_t>(a + step);
  }
  return std::string(reinterpret_cast<const char*>(b), kLoginBlockSize);
}

}  // namespace dmk
