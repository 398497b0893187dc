// What the transport protocols (TCP, UDP) need of the IP layer beneath them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/ip/address.hpp>

#include "copse/base/packet.hpp"

namespace copse::netstack {

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmpV6 = 58;

// Where a transport writes an outgoing segment in a fresh Packet: room for
// the largest IP header (40 bytes, IPv6) in front of the segment, on top of
// the WireGuard headroom the engine needs.
inline constexpr std::size_t kTransportOffset = PacketBuf::kHeadroom + 40;

class IpOutput {
 public:
  virtual ~IpOutput() = default;
  // Sends one transport segment. pkt's bytes are the whole TCP/UDP segment,
  // checksum filled in, starting at least kTransportOffset into the buffer;
  // the IP layer prepends its header in place (and fragments when needed).
  virtual void SendTransport(uint8_t proto, const asio::ip::address& src,
                             const asio::ip::address& dst, Packet pkt) = 0;
  // The link MTU: the largest IP packet sent without fragmenting.
  virtual std::size_t Mtu() const = 0;
  // The stack's one local address.
  virtual const asio::ip::address& LocalAddr() const = 0;
};

}  // namespace copse::netstack
