// The Internet checksum (RFC 1071) and the transport pseudo-headers.
#pragma once

#include <cstdint>
#include <span>

#include <asio/ip/address.hpp>

namespace copse::netstack {

// One's-complement sum of 16-bit big-endian words, not yet folded. An odd
// trailing byte is padded with zero. Sums chain: pass the previous result.
inline uint32_t ChecksumAdd(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (uint32_t(bytes[i]) << 8) | bytes[i + 1];
  if (i < bytes.size()) sum += uint32_t(bytes[i]) << 8;
  // Keep the accumulator from overflowing on long chains.
  sum = (sum & 0xffff) + (sum >> 16);
  return sum;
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
