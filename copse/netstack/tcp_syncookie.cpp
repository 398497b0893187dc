#include "copse/netstack/tcp_syncookie.hpp"

#include <algorithm>

#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack::syncookie {
namespace {

// Timestamp bits: the window scale (kNoScale: none), then SACK-permitted.
constexpr uint32_t kTsBits = 5;
constexpr uint32_t kTsMask = (1u << kTsBits) - 1;
constexpr uint32_t kNoScale = 0xf;
constexpr uint32_t kTsSack = 0x10;

}  // namespace

uint8_t MssIndex(std::optional<uint16_t> peer_mss) {
  const uint16_t mss = peer_mss.value_or(536);
  uint8_t i = uint8_t(kMss.size() - 1);
  while (i > 0 && kMss[i] > mss) --i;
  return i;
}

uint32_t Minute(Time now) {
  return uint32_t(std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count());
}

uint32_t EncodeTs(uint32_t ts_now, const TsOptions& o) {
  uint32_t bits = o.wscale ? std::min<uint32_t>(*o.wscale, 14) : kNoScale;
  if (o.sack) bits |= kTsSack;
  uint32_t ts = (ts_now & ~kTsMask) | bits;
  // Never ahead of the clock: the connection's later timestamps carry on
  // from ts_now, and the peer's PAWS would refuse them if they went back.
  if (SeqGt(ts, ts_now)) ts -= kTsMask + 1;
  return ts;
}

TsOptions DecodeTs(uint32_t ts_ecr) {
  TsOptions o;
  const uint32_t scale = ts_ecr & kNoScale;
  if (scale != kNoScale) o.wscale = uint8_t(std::min<uint32_t>(scale, 14));
  o.sack = (ts_ecr & kTsSack) != 0;
  return o;
}

}  // namespace copse::netstack::syncookie
