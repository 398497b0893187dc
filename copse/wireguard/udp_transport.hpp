// The one OS UDP socket of a device: dual-stack, batched receive and send.
#pragma once

#include <cstdint>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "copse/base/addr.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/wireguard/engine.hpp"

namespace copse::wireguard {

class UdpTransport {
 public:
  static constexpr std::size_t kBatch = 64;

  // Binds [::]:port with IPV6_V6ONLY off; port 0 lets the system choose.
  static Result<std::unique_ptr<UdpTransport>> Open(const asio::any_io_executor& ex, uint16_t port,
                                                    uint32_t fwmark);
  uint16_t Port() const { return port_; }
  // SO_MARK on the socket (needs CAP_NET_ADMIN); 0 clears it.
  Result<void> SetMark(uint32_t fwmark);
  asio::ip::udp::socket& Socket() { return sock_; }
  // Guards the asio socket object (waits and cancel may come from different
  // threads); the descriptor itself is used for sends without it.
  std::mutex& WaitMutex() { return wait_mu_; }
  // Receive buffers of the one receive loop (one readiness wait at a time).
  std::array<Packet, kBatch> rx_bufs;
  std::array<AddrPort, kBatch> rx_from;

  // Non-blocking: fills up to bufs.size() datagrams (each into a fresh pooled
  // buffer at offset 0); returns how many arrived. IPv4-mapped sources come
  // back as IPv4.
  std::size_t Receive(std::span<Packet> bufs, std::span<AddrPort> from);
  // Datagrams already taken from the socket but not yet handed out by
  // Receive (it had no room for them): call Receive again before waiting.
  bool Pending() const { return gro_ && gro_->next < gro_->pending.size(); }
  // Non-blocking: sends what the socket takes now; returns how many were
  // not sent (the socket buffer was full), which are dropped.
  std::size_t Send(std::span<Datagram> out);

 private:
  explicit UdpTransport(asio::ip::udp::socket s, uint16_t port) : sock_(std::move(s)), port_(port) {}
  std::size_t ReceiveCoalesced(std::span<Packet> bufs, std::span<AddrPort> from);

  // A coalesced message is at most 64 KiB: its first bytes go to the packet
  // buffer, the rest to the message's spill area.
  static constexpr std::size_t kSpillSize = 65536 - PacketBuf::capacity();
  struct Coalesced {
    std::unique_ptr<uint8_t[]> spill;  // kBatch * kSpillSize, pages touched only by coalesced runs
    std::vector<Datagram> cut, pending;  // datagrams cut from runs, not yet handed out
    std::size_t next = 0;                // pending[next] goes out first
  };
  std::unique_ptr<Coalesced> gro_;  // null when the kernel has no receive coalescing
  asio::ip::udp::socket sock_;
  uint16_t port_;
  std::atomic<bool> gso_{true};  // until the kernel refuses segmentation offload
  std::mutex wait_mu_;
};

}  // namespace copse::wireguard
