// The framing of the datagrams an edge sends to the agent's UDP port
// (kUdpPort). Each begins with a kind byte:
//
//   header datagram: 0, L (16 bits, big-endian), L bytes of Header JSON, payload
//   data datagram:   1, payload (at least one byte)
//
// The header datagram opens a flow (its payload may be empty); the agent's
// answers carry the target's datagram unchanged, with no framing at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace copse::tunnel {

enum class UdpKind : uint8_t { Header = 0, Data = 1 };

// One datagram taken apart; the views point into it.
struct UdpFrame {
  UdpKind kind = UdpKind::Data;
  std::string_view header;  // the Header JSON text; empty for a data datagram
  std::span<const uint8_t> payload;
};

// Nothing (the datagram is to be dropped) for one under 2 bytes, a kind byte
// other than 0 and 1, and a header datagram shorter than 3 or 3 + L bytes.
std::optional<UdpFrame> ParseUdpFrame(std::span<const uint8_t> datagram);

// The wire forms, for edges and tests. header_json is sent as given (it
// must fit in 16 bits of length); EncodeHeader's line feed is not needed.
std::string EncodeHeaderFrame(std::string_view header_json, std::string_view payload = {});
std::string EncodeDataFrame(std::string_view payload);

}  // namespace copse::tunnel
