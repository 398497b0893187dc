// The UDP server inside the tunnel (port 9112): flows keyed by the edge-side
// source address, each with a socket connected to its target, a reply task,
// and a sweeper that closes flows idle for over a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "copse/base/addr.hpp"
#include "copse/base/async_mutex.hpp"
#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"
#include "copse/base/result.hpp"
#include "copse/base/stream.hpp"

namespace tamarin {

inline constexpr auto kUdpSweepEvery = std::chrono::seconds(15);
inline constexpr auto kUdpIdle = std::chrono::seconds(60);

class UdpServer : public std::enable_shared_from_this<UdpServer> {
 public:
  // Opens a UDP socket connected to a target address ("host:port").
  using Dialer = std::function<asio::awaitable<copse::Result<std::shared_ptr<copse::DatagramConn>>>(std::string)>;
  struct Options {
    copse::LoopClock clock = copse::LoopClock::Real();  // of `last` and of the sweeper
    Dialer dial;
  };

  static std::shared_ptr<UdpServer> New(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc,
                                        Options opts);

  // The receive loop; returns when receiving fails. Starts the sweeper first,
  // which keeps running after the loop ends (flows may outlive it).
  asio::awaitable<void> Serve();
  // One received datagram, as the receive loop handles it.
  asio::awaitable<void> Handle(std::span<const uint8_t> dgram, copse::AddrPort from);
  // One sweeper pass: closes the target socket of every flow idle for more
  // than kUdpIdle at now (its reply task then removes it).
  asio::awaitable<void> Sweep(copse::Time now);

  asio::awaitable<std::size_t> FlowCount();
  // Closes every flow whose edge-side address is ip (an edge that left the
  // configuration), as the sweeper closes idle ones.
  asio::awaitable<void> EndFlowsFrom(asio::ip::address ip);

 private:
  struct Flow {
    std::shared_ptr<copse::DatagramConn> conn;
    copse::Time last;
    asio::ip::address edge;
  };

  UdpServer(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc, Options opts);
  // Parses the header and opens its flow; called with mu_ held. Null when
  // the header is refused or the target cannot be opened.
  asio::awaitable<std::shared_ptr<Flow>> OpenFlow(std::string_view header, copse::AddrPort from, std::string key);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<UdpServer> self, std::shared_ptr<Flow> flow,
                                         copse::AddrPort to, std::string key);
  static asio::awaitable<void> SweepLoop(std::shared_ptr<UdpServer> self);

  asio::any_io_executor ex_;
  std::shared_ptr<copse::PacketConn> pc_;
  Options opts_;
  // The server's lock, awaitable because opening a flow (a name lookup)
  // happens under it. Guards flows_ and every flow's `last`.
  copse::AsyncMutex mu_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;
  std::atomic<bool> serving_{true};  // false once the receive loop has ended
};

}  // namespace tamarin
