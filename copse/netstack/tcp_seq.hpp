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

}  // namespace copse::netstack
