// A WireGuard interface, as the kernel would call one: the sans-I/O engine
// bound to one UDP socket, one timer and an asio executor.
//
// Every method is safe from any thread and never waits for another thread's
// work: the engine sits behind a short lock that is never held across a
// wait. Each socket has its own receive thread (so deliveries come in
// order, on that thread); large batches share their crypto over a few
// worker threads; the protocol timer runs on the executor's threads.
// interface.cpp describes who runs where.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"

namespace copse::wireguard {

// Receives the engine's own error lines (never one per packet, never a
// secret); its routine events, such as a peer that does not answer, are not
// passed on.
using LogSink = std::function<void(std::string_view)>;

// Counters of packets that were dropped instead of sent or delivered.
struct InterfaceStats {
  uint64_t dropped_no_peer = 0;     // outbound: no allowed IP covers the destination
  uint64_t dropped_no_session = 0;  // outbound: staging queue full or handshake gave up
  uint64_t dropped_inbound = 0;     // inbound: malformed, forged, replayed or not allowed
  uint64_t dropped_undelivered = 0; // inbound: decrypted but the handler did not take it
};

class InterfaceImpl;

class Interface {
 public:
  // A device with no key and no peers, not yet listening.
  static Result<std::shared_ptr<Interface>> Create(asio::any_io_executor ex, LogSink log);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Applies one "set" text of the cross-platform configuration protocol
  // (lines "key=value\n"). Atomic: the whole text is parsed and checked
  // before anything changes, so a malformed text changes nothing.
  Result<void> IpcSet(std::string text);
  // The "get" text: private_key, listen_port, then each peer's section.
  std::string IpcGet();

  // Binds the UDP socket (dual-stack, the configured listen_port or a port
  // the system picks) and starts receiving and the protocol timers.
  Result<void> Up();
  // Idempotent and non-blocking (it waits at most for the batch the receive
  // thread is in, and not at all from inside a delivery); later sends are
  // dropped.
  void Close();

  // Where decrypted IP packets go, in batches, on the socket's receive
  // thread; set before Up. The handler must not block (Close waits for the
  // batch it is in).
  void SetInbound(PacketHandler inbound);
  // Routes each IP packet to the peer owning its destination and sends it
  // encrypted; takes every packet (undeliverable ones are dropped and
  // counted). Non-blocking.
  void SendPackets(std::span<Packet> packets);

  // The UDP port the socket is bound to; 0 before Up.
  uint16_t ListenPort() const;
  InterfaceStats Stats() const;

 private:
  explicit Interface(std::shared_ptr<InterfaceImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<InterfaceImpl> impl_;
};

}  // namespace copse::wireguard
