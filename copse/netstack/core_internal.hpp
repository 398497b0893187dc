// What the IP core's files share: header sizes, extension header numbers,
// address and checksum helpers. Private to copse/netstack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asio/ip/address.hpp>

#include "copse/netstack/checksum.hpp"
#include "copse/netstack/core.hpp"

namespace copse::netstack::ip {

inline constexpr std::size_t kIpv4Header = 20;
inline constexpr std::size_t kIpv6Header = 40;
inline constexpr std::size_t kFragHeader = 8;
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kMaxIpPayload = 65535;
// Extension headers walked at most before an IPv6 packet is given up on.
inline constexpr int kMaxExtHeaders = 16;

inline constexpr uint8_t kExtHopByHop = 0;
inline constexpr uint8_t kExtRouting = 43;
inline constexpr uint8_t kExtFragment = 44;
inline constexpr uint8_t kExtNoNext = 59;
inline constexpr uint8_t kExtDestOpts = 60;

inline uint16_t Swap16(uint32_t folded) {
  return uint16_t(((folded & 0xff) << 8) | ((folded >> 8) & 0xff));
}

// One's-complement sum over a chain whose parts may have odd lengths: a
// part that starts at an odd offset contributes its sum byte-swapped.
inline uint32_t ChainSum(const PacketChain& chain, uint32_t sum) {
  std::size_t offset = 0;
  for (const auto& p : chain.parts) {
    uint32_t s = ChecksumAdd(p->bytes(), 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    sum += (offset & 1) ? Swap16(s) : s;
    sum = (sum & 0xffff) + (sum >> 16);
    offset += p->size();
  }
  return sum;
}

inline asio::ip::address V4(const uint8_t* p) {
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), p, 4);
  return asio::ip::address_v4(b);
}
inline asio::ip::address V6(const uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b);
}

inline std::array<uint8_t, 16> KeyBytes(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

// A source we must never answer: replies would go to many hosts or nowhere.
inline bool BadSource(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    return v4.is_multicast() || v4 == asio::ip::address_v4::broadcast();
  }
  return a.to_v6().is_multicast();
}

// IPv6 options (hop-by-hop, destination), RFC 8200 4.2: kOptionsOk; or
// kOptionsDrop for a malformed area or an unknown option that asks for a
// silent discard; or the index of an unknown option that asks for an ICMP
// parameter problem.
inline constexpr int kOptionsOk = -1;
inline constexpr int kOptionsDrop = -2;
int CheckOptions(const uint8_t* p, std::size_t len);

}  // namespace copse::netstack::ip
