// TCP segment headers and their options: parsing received segments and
// writing outgoing ones into a packet buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/address.hpp>

#include "copse/base/packet.hpp"

namespace copse::netstack {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

inline constexpr std::size_t kTcpHeaderMin = 20;
inline constexpr std::size_t kTcpHeaderMax = 60;
inline constexpr std::size_t kTcpMaxSackBlocks = 4;

struct SackBlock {
  uint32_t left = 0;   // first sequence number of the block
  uint32_t right = 0;  // one past its last
};

// The options this stack understands; others are skipped.
struct TcpOptionsSeen {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  std::optional<uint32_t> ts_val;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  std::array<SackBlock, kTcpMaxSackBlocks> sack{};
};

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, before scaling
  TcpOptionsSeen opts;
  std::span<const uint8_t> payload;

  bool has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies: payload plus one for SYN and FIN.
  uint32_t seg_len() const {
    return uint32_t(payload.size()) + (has(kTcpSyn) ? 1 : 0) + (has(kTcpFin) ? 1 : 0);
  }
};

// Parses a segment whose checksum the IP layer has already checked.
// Returns nullopt for a malformed header; malformed options are left out
// of opts (those before them kept), the segment kept.
std::optional<TcpSegment> ParseTcpSegment(std::span<const uint8_t> bytes);

// What to put in an outgoing header.
struct TcpHeaderOut {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  bool ts = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  std::array<SackBlock, kTcpMaxSackBlocks> sack{};
};

// RFC 9293 3.10.7.1: the reset that answers seg (itself no reset) when
// nothing may accept it.
TcpHeaderOut ResetFor(const TcpSegment& seg);

// Bytes of header (with options, padded to 4) that WriteTcpHeader writes.
std::size_t TcpHeaderLen(const TcpHeaderOut& h);

// A fresh packet with room for a header of hdr_len and payload_len bytes at
// kTransportOffset; the payload area is at data() + hdr_len.
Packet NewTcpPacket(std::size_t hdr_len, std::size_t payload_len);

// Writes the header at pkt.data() (the packet already sized to header plus
// payload) and fills in the checksum over the pseudo-header.
void WriteTcpHeader(PacketBuf& pkt, const TcpHeaderOut& h, const asio::ip::address& src,
                    const asio::ip::address& dst);

}  // namespace copse::netstack
