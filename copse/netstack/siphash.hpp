// SipHash-2-4, the keyed hash behind the stack's unguessable numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace copse::netstack {

namespace detail {
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace detail

// Initial sequence numbers (RFC 6528), timestamp offsets and SYN cookies
// come from it, so none can be predicted from outside.
inline uint64_t SipHash(const std::array<uint64_t, 2>& key, const uint8_t* in, std::size_t n) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = detail::Rotl(v1, 13);
    v1 ^= v0;
    v0 = detail::Rotl(v0, 32);
    v2 += v3;
    v3 = detail::Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = detail::Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = detail::Rotl(v1, 17);
    v1 ^= v2;
    v2 = detail::Rotl(v2, 32);
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t b = uint64_t(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) b |= uint64_t(in[i + j]) << (8 * j);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace copse::netstack
