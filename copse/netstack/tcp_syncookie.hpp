// SYN cookies (RFC 4987 3.6), made as Linux makes them: a listener whose
// backlog (or a source's share of it) is full answers a SYN with a SYN-ACK
// whose sequence number encodes the connection, and keeps nothing; the
// peer's ACK of it brings the connection back.
//
// The sequence number carries a minute counter and the peer's MSS (as an
// index into a table); the timestamp we send carries the peer's window
// scale and SACK-permitted, and comes back in the ACK's echo. A peer
// without timestamps gets neither (its SYN-ACK offers neither).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "copse/base/context.hpp"

namespace copse::netstack::syncookie {

// MSS values a cookie can say; the largest not above the peer's is used.
inline constexpr std::array<uint16_t, 8> kMss = {536, 1200, 1220, 1240, 1300, 1360, 1380, 1460};
// The low 24 bits of a cookie: the MSS index under a 21-bit keyed hash.
inline constexpr uint32_t kIndexMask = kMss.size() - 1;
inline constexpr uint32_t kHashMask = 0xffffffu & ~kIndexMask;
static_assert((kMss.size() & kIndexMask) == 0, "a power of two");
// A cookie is good in the minute it was made and the next (Linux's two).
inline constexpr uint32_t kMaxAge = 2;
// How long after its last cookie a listener takes ACKs as cookies.
inline constexpr Duration kLife = std::chrono::minutes(kMaxAge);

uint8_t MssIndex(std::optional<uint16_t> peer_mss);

// The counter a cookie carries: minutes of the stack's clock.
uint32_t Minute(Time now);

// The initial sequence number that answers a SYN with sequence peer_isn.
// hash0 is the flow's keyed hash; hash_of(minute, mss_index) that of the
// flow with them, so a cookie is good only for its flow, its minute and
// its MSS (Linux adds the index to the hash unguarded: one more than a
// cookie there is a cookie too).
template <typename HashOf>
uint32_t Make(uint32_t hash0, HashOf hash_of, uint32_t peer_isn, uint32_t minute, uint8_t mss_index) {
  return hash0 + peer_isn + (minute << 24) + ((hash_of(minute, mss_index) & kHashMask) | mss_index);
}

// The MSS index a returned cookie holds, or nullopt when it is forged, for
// another flow, or older than kMaxAge minutes.
template <typename HashOf>
std::optional<uint8_t> Check(uint32_t cookie, uint32_t hash0, HashOf hash_of, uint32_t peer_isn,
                             uint32_t minute) {
  const uint32_t c = cookie - hash0 - peer_isn;
  const uint32_t age = (minute - (c >> 24)) & 0xffu;
  if (age >= kMaxAge) return std::nullopt;
  const uint8_t index = uint8_t(c & kIndexMask);
  if ((c & kHashMask) != (hash_of(minute - age, index) & kHashMask)) return std::nullopt;
  return index;
}

// The options a cookie's timestamp carries, in its low bits.
struct TsOptions {
  std::optional<uint8_t> wscale;
  bool sack = false;
};
// Our timestamp now with the options in its low bits, never ahead of ts_now.
uint32_t EncodeTs(uint32_t ts_now, const TsOptions& o);
TsOptions DecodeTs(uint32_t ts_ecr);

}  // namespace copse::netstack::syncookie
