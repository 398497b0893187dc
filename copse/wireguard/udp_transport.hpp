// The one OS UDP socket of a device: dual-stack, batched receive and send.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/socket_filter.hpp"

namespace copse::wireguard {

class UdpTransport {
 public:
  static constexpr std::size_t kBatch = 64;

  // Binds [::]:port with IPV6_V6ONLY off; port 0 lets the system choose.
  static Result<std::unique_ptr<UdpTransport>> Open(uint16_t port, uint32_t fwmark);
  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;
  uint16_t Port() const { return port_; }
  // SO_MARK on the socket (needs CAP_NET_ADMIN); 0 clears it.
  Result<void> SetMark(uint32_t fwmark);
  // Replaces the socket's filter program (socket_filter.hpp) atomically;
  // an empty one removes it. Datagrams already queued stay.
  Result<void> SetFilter(std::span<const sock_filter> program);
  // Receives by the one receive thread, sends from any thread.
  int fd() const { return fd_; }
  // Fills up to bufs.size() datagrams (each into a fresh pooled buffer at
  // offset 0); returns how many arrived. IPv4-mapped sources come back as
  // IPv4. With wait, blocks until at least one is there (or the receive
  // side is shut down: 0); without, returns 0 when none is. Datagrams it
  // already took from the socket but had no room for come first, with no
  // system call.
  std::size_t Receive(std::span<Packet> bufs, std::span<AddrPort> from, bool wait = false);
  // Non-blocking: sends what the socket takes now; returns how many were
  // not sent (the socket buffer was full), which are dropped.
  std::size_t Send(std::span<Datagram> out);

 private:
  explicit UdpTransport(int fd) : fd_(fd) {}
  std::size_t ReceiveCoalesced(std::span<Packet> bufs, std::span<AddrPort> from, int flags);

  // A coalesced message is at most 64 KiB: its first bytes go to the packet
  // buffer, the rest to the message's spill area.
  static constexpr std::size_t kSpillSize = 65536 - PacketBuf::capacity();
  struct Coalesced {
    std::unique_ptr<uint8_t[]> spill;  // kBatch * kSpillSize, pages touched only by coalesced runs
    std::vector<Datagram> cut, pending;  // datagrams cut from runs, not yet handed out
    std::size_t next = 0;                // pending[next] goes out first
  };
  std::unique_ptr<Coalesced> gro_;  // null when the kernel has no receive coalescing
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> gso_{true};  // until the kernel refuses segmentation offload
};

}  // namespace copse::wireguard
