// Linux's side of the UDP transport: the socket's descriptor and the state
// of its receive coalescing (GRO) and segmentation offload (GSO).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "copse/base/packet.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/udp_transport.hpp"

namespace copse::wireguard {

struct UdpTransport::Native {
  // A coalesced message is at most 64 KiB: its first bytes go to the packet
  // buffer, the rest to the message's spill area.
  static constexpr std::size_t kSpillSize = 65536 - PacketBuf::capacity();
  struct Coalesced {
    std::unique_ptr<uint8_t[]> spill;    // kBatch * kSpillSize, pages touched only by coalesced runs
    std::vector<Datagram> cut, pending;  // datagrams cut from runs, not yet handed out
    std::size_t next = 0;                // pending[next] goes out first
  };

  explicit Native(int socket) : fd(socket) {}
  ~Native();

  const int fd;
  std::unique_ptr<Coalesced> gro;  // null when the kernel has no receive coalescing
  std::atomic<bool> gso{true};     // until the kernel refuses segmentation offload
};

}  // namespace copse::wireguard
