// The ports of the tunnel protocol on the tunnel addresses.
#pragma once

#include <cstdint>

namespace copse::tunnel {

inline constexpr uint16_t kTcpPort = 9111;   // agent: tunnelled TCP streams, each begun by a Header line
inline constexpr uint16_t kUdpPort = 9112;   // agent: tunnelled UDP flows, in kind-byte framing
inline constexpr uint16_t kMailPort = 9113;  // edge: the mail exchange (mail.hpp)

}  // namespace copse::tunnel
