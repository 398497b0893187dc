// The four message types on the wire, as byte offsets (all little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace copse::wireguard {

enum class MessageType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Data = 4 };

// Initiation: type(1) reserved(3) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16).
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                             kMac2 = 132, kSize = 148;
}
// Response: type reserved sender(4) receiver(4) ephemeral(32) empty(0+16) mac1 mac2.
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76,
                             kSize = 92;
}
// Cookie reply: type reserved receiver(4) nonce(24) cookie(16+16).
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
}
// Data: type reserved receiver(4) counter(8) then the sealed packet.
namespace data {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kHeader = 16, kMinSize = 16 + 16;
}

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32; }
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The first word: the type byte and three zero bytes.
inline void StoreType(uint8_t* p, MessageType t) {
  p[0] = static_cast<uint8_t>(t);
  p[1] = p[2] = p[3] = 0;
}

}  // namespace copse::wireguard
