// The Internet checksum (RFC 1071) and the transport pseudo-headers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include <asio/ip/address.hpp>

namespace copse::netstack {

// One's-complement sum of 16-bit big-endian words, not yet complemented.
// An odd trailing byte is padded with zero. Sums chain: pass the previous
// result.
inline uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time in native order, with end-around carry; the
    // one's-complement sum does not depend on byte order except for a final
    // swap (RFC 1071 2.B).
    auto add = [](uint64_t acc, uint64_t v) {
      acc += v;
      return acc + (acc < v);
    };
    uint64_t a = 0, b = 0;
    for (; n >= 16; p += 16, n -= 16) {
      uint64_t v, w;
      std::memcpy(&v, p, 8);
      std::memcpy(&w, p + 8, 8);
      a = add(a, v);
      b = add(b, w);
    }
    a = add(a, b);
    if (n >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      a = add(a, v);
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      a = add(a, v);
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      a = add(a, v);
      p += 2;
      n -= 2;
    }
    if (n == 1) a = add(a, p[0]);
    a = (a & 0xffffffff) + (a >> 32);
    a = (a & 0xffffffff) + (a >> 32);
    a = (a & 0xffff) + (a >> 16);
    a = (a & 0xffff) + (a >> 16);
    a = (a & 0xffff) + (a >> 16);
    uint64_t be = ((a & 0xff) << 8) | (a >> 8);
    uint64_t t = uint64_t(sum) + be;
    t = (t & 0xffff) + (t >> 16);
    t = (t & 0xffff) + (t >> 16);
    return uint32_t((t & 0xffff) + (t >> 16));
  } else {
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (i < n) sum += uint32_t(p[i]) << 8;
    // Keep the accumulator from overflowing on long chains.
    sum = (sum & 0xffff) + (sum >> 16);
    return sum;
  }
}

// Folds a sum and complements it: the value written into a header.
inline uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// Sum of the TCP/UDP pseudo-header for IPv4 (RFC 793) or IPv6 (RFC 8200 8.1).
inline uint32_t PseudoHeaderSum(const asio::ip::address& src, const asio::ip::address& dst,
                                uint8_t proto, uint32_t transport_len) {
  uint32_t sum = 0;
  if (src.is_v4()) {
    auto s = src.to_v4().to_bytes();
    auto d = dst.to_v4().to_bytes();
    sum = ChecksumAdd(s, sum);
    sum = ChecksumAdd(d, sum);
    sum += proto;
    sum += transport_len;
  } else {
    auto s = src.to_v6().to_bytes();
    auto d = dst.to_v6().to_bytes();
    sum = ChecksumAdd(s, sum);
    sum = ChecksumAdd(d, sum);
    sum += transport_len >> 16;
    sum += transport_len & 0xffff;
    sum += proto;
  }
  return (sum & 0xffff) + (sum >> 16);
}

}  // namespace copse::netstack
