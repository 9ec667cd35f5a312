// The Remote Admin wire format: the 8-byte frame header, command frames, the
// text of a reply frame, and the 65-byte login block computed from the
// server's challenge. Pure functions; the connection lives in rat_conn.h.
#ifndef DMK_RATNET_FRAME_H_
#define DMK_RATNET_FRAME_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

namespace dmk {

// Every frame starts with the bytes 00 00 0D 0A and the little-endian total
// length (header included).
inline constexpr uint32_t kFrameHeaderSize = 8;
// Frames whose length field is above this (or below the header size) are refused.
inline constexpr uint32_t kMaxFrameLength = 1048576;
inline constexpr uint32_t kMaxFramePayload = kMaxFrameLength - kFrameHeaderSize;
// Size of the login block and of the challenge part it is computed from.
inline constexpr size_t kLoginBlockSize = 65;
inline constexpr size_t kChallengeSize = 32;
// At most this many bytes of the user name and of the password enter the block.
inline constexpr size_t kLoginFieldSize = 32;

// Header followed by `payload`; the length field is payload size + 8.
std::string encodeFrame(absl::string_view payload);

// The frame of one command: its bytes, then one 00 byte.
std::string commandFrame(absl::string_view command);

// The little-endian length field of an 8-byte header.
uint32_t frameLength(const unsigned char header[kFrameHeaderSize]);

// The text of a reply payload: trailing 00 bytes removed, then every CR LF
// pair turned into LF (a lone CR stays).
std::string replyText(absl::string_view payload);

// The login block answering `challenge` for `user` and `password` (each cut
// to 32 bytes). All arithmetic is on bytes; the constants must match the game
// server's own check. An empty challenge adds nothing to the block.
std::string loginPacket(absl::string_view challenge, absl::string_view user,
                        absl::string_view password);

}  // namespace dmk

#endif  // DMK_RATNET_FRAME_H_
