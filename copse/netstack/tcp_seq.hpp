// TCP sequence-number arithmetic: 32-bit values compared modulo 2^32, so
// every comparison stays right across the wrap-around.
#pragma once

#include <cstdint>

namespace copse::netstack {

inline bool SeqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqGe(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqGt(a, b) ? a : b; }
inline uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLt(a, b) ? a : b; }
// a <= x < b in sequence space.
inline bool SeqInRange(uint32_t x, uint32_t a, uint32_t b) { return SeqLe(a, x) && SeqLt(x, b); }

// RFC 9293 3.3.2's acceptability test: a segment that occupies len sequence
// numbers from seq (SYN and FIN included) against the receive window
// [rcv_nxt, rcv_nxt + wnd). A zero window takes only empty segments at
// rcv_nxt (ACKs, RSTs); otherwise some part of the segment must fall inside.
inline bool SegmentAcceptable(uint32_t seq, uint32_t len, uint32_t rcv_nxt, uint32_t wnd) {
  if (len == 0) return wnd == 0 ? seq == rcv_nxt : SeqInRange(seq, rcv_nxt, rcv_nxt + wnd);
  return wnd != 0 &&
         (SeqInRange(seq, rcv_nxt, rcv_nxt + wnd) || SeqInRange(seq + len - 1, rcv_nxt, rcv_nxt + wnd));
}

}  // namespace copse::netstack
