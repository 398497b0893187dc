// A classic BPF program for the device's UDP socket that drops, in the
// kernel, datagrams that cannot be a message of ours: a first word that is
// no message type with its three zero bytes, and responses, cookie replies
// and data messages whose receiver index names none of our sessions or
// handshakes. A flood of those then costs the receive thread nothing: no
// queueing, no wake-up, no copy. Initiations pass (only mac1, checked in
// the engine, tells a forged one), and so does anything longer than a
// packet buffer (a coalesced run, whose first message alone the program
// could see; too long to be one message, it is cut up or dropped above).
// The engine decides everything the program lets through, as it would
// without one.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <vector>

namespace copse::wireguard {

// Two instructions per index; empty (no program: let everything through)
// when the indices are too many for one program.
std::vector<sock_filter> JunkFilter(std::span<const uint32_t> indices);

}  // namespace copse::wireguard
