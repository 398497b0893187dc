// The classic BPF program Linux's UDP transport attaches to the device's
// socket (UdpTransport::SetAdmitted). It drops, in the kernel, datagrams
// that cannot be a message of ours: a first word that is no message type
// with its three zero bytes, and responses, cookie replies and data
// messages whose receiver index names none of our sessions or handshakes.
// A flood of those then costs the receive thread nothing: no queueing, no
// wake-up, no copy. Initiations pass (only mac1, checked in the engine,
// tells a forged one). So does whatever comes from a peer's endpoint, and
// anything longer than a packet buffer: the kernel may have coalesced a run
// of one source's datagrams, of which the program sees the first alone, so
// a forged one at the head of a peer's run must not take the peer's own
// down with it. The engine decides everything the program lets through, as
// it would without one.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <vector>

#include "copse/net/addr.hpp"

namespace copse::wireguard {

// Empty (no program: let everything through) when the indices and
// endpoints are too many for one program.
std::vector<sock_filter> JunkFilter(std::span<const uint32_t> indices, std::span<const AddrPort> endpoints);

}  // namespace copse::wireguard
