// The one OS UDP socket of a device: dual-stack, batched receive and send.
// Each platform has its own file behind this interface (udp_transport_linux.cpp:
// recvmmsg and sendmmsg, receive coalescing and segmentation offload, the
// socket's junk filter), chosen by the build: no virtual call in between.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/engine.hpp"

namespace copse::wireguard {

class UdpTransport {
 public:
  static constexpr std::size_t kBatch = 64;

  // Binds [::]:port with IPv4 mapped in; port 0 lets the system choose.
  static Result<std::unique_ptr<UdpTransport>> Open(uint16_t port, uint32_t fwmark);
  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;
  uint16_t Port() const { return port_; }
  // The firewall mark of what the socket sends (needs CAP_NET_ADMIN); 0
  // clears it.
  Result<void> SetMark(uint32_t fwmark);
  // Drops, before they reach Receive, datagrams that cannot be a message of
  // ours: whatever names none of these receiver indices and comes from none
  // of these endpoints (which messages name an index: socket_filter_linux.hpp).
  // Replaces the last such set atomically; datagrams already queued stay.
  // Where the platform cannot filter, or the set is too big, everything
  // passes and the engine alone decides, as it does for what passes anyway.
  Result<void> SetAdmitted(std::span<const uint32_t> indices, std::span<const AddrPort> endpoints);
  // Lets everything through again.
  Result<void> AdmitAll();
  // Receives by the one receive thread, sends from any thread.
  // Fills up to bufs.size() datagrams (each into a fresh pooled buffer at
  // offset 0); returns how many arrived. IPv4-mapped sources come back as
  // IPv4. With wait, blocks until at least one is there (or the receive
  // side is shut down: 0); without, returns 0 when none is. Datagrams it
  // already took from the socket but had no room for come first, with no
  // system call.
  std::size_t Receive(std::span<Packet> bufs, std::span<AddrPort> from, bool wait = false);
  // After a Receive that returned nothing, on the same thread: whether what
  // failed passes by itself (a signal, the error report of an earlier send),
  // so that receiving again at once cannot spin on it.
  static bool ReceiveFailurePasses();
  // Shuts the receive side down, from any thread: a Receive blocked waiting
  // returns 0, and so does every later one.
  void ShutdownReceive();
  // Non-blocking: sends what the socket takes now; returns how many were
  // not sent (the socket buffer was full), which are dropped.
  std::size_t Send(std::span<Datagram> out);

  // The platform's own socket and its batching state, defined in its own
  // header (udp_transport_linux.hpp), for that platform's files and tests.
  struct Native;
  Native& native() { return *native_; }

 private:
  explicit UdpTransport(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
  uint16_t port_ = 0;
};

}  // namespace copse::wireguard
