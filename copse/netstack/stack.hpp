// The stack bound to Asio: one Core behind a lock, driven from a strand,
// with sockets that implement the project's stream and datagram interfaces.
//
// Every public member is safe from any thread and none of them waits for
// another thread: the core's lock is only ever held for the short, non-
// blocking work of one call into the Core, so ListenTCP/ListenUDP/Close may
// be called under the agent's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "copse/base/addr.hpp"
#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/base/stream.hpp"
#include "copse/netstack/core.hpp"

namespace copse::netstack {

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Received packets waiting for the strand at most; more are dropped.
  static constexpr std::size_t kInboxMax = 8192;

  static std::shared_ptr<Stack> Create(asio::any_io_executor ex, Core::Options opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Received IP packets, from any thread; moves them out of the span.
  void Input(std::span<Packet> pkts);

  // Idempotent and non-blocking: fails every listener, socket and connection.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // TCP on every address of the stack (its one address). A SYN that arrives
  // after ListenTCP returns reaches the listener. Defined with the TCP sockets.
  Result<std::shared_ptr<StreamListener>> ListenTCP(uint16_t port);
  // Connects to remote, giving up when ctx ends.
  asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context ctx, AddrPort remote);

  // A UDP socket bound to port (0: an ephemeral one), sending to any address.
  Result<std::shared_ptr<PacketConn>> ListenUDP(uint16_t port);
  // A UDP socket on an ephemeral port that talks to remote only.
  Result<std::shared_ptr<DatagramConn>> DialUDP(AddrPort remote);

  const asio::ip::address& LocalAddr() const { return local_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // The core and the lock that guards it. Hold the lock only around calls
  // into the core; never across a wait, never while taking another lock
  // that a core callback takes.
  std::mutex& mu() { return mu_; }
  Core& core() { return core_; }
  // Tells the stack the core's next deadline may have moved earlier (after
  // a send, a connect, a close...). Cheap; call without holding mu().
  void Kick();

  // Counters, copied under the lock.
  CoreStats Stats();
  uint64_t inbox_dropped() const { return inbox_dropped_.load(std::memory_order_relaxed); }

 private:
  Stack(asio::any_io_executor ex, Core::Options opts);
  void Drain();
  void Rearm();
  void OnTimer();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::address local_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards core_
  Core core_;

  std::mutex inbox_mu_;  // guards inbox_
  std::vector<Packet> inbox_;
  std::vector<Packet> draining_;  // strand only
  std::atomic<bool> drain_posted_{false};
  std::atomic<uint64_t> inbox_dropped_{0};

  // Strand only.
  asio::steady_timer timer_;
  std::optional<Time> armed_;
  std::atomic<bool> kick_posted_{false};
};

}  // namespace copse::netstack
