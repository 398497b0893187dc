// The UDP server inside the tunnel (port 9112): flows keyed by the edge-side
// source address, each with a socket connected to its target, a reply task,
// and a sweeper that closes flows idle for over a minute. The flows are
// bounded per edge and in all, so one edge cannot take every descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "copse/base/async_mutex.hpp"
#include "copse/base/context.hpp"
#include "copse/base/loop_clock.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/stream.hpp"

namespace tamarin {

inline constexpr auto kUdpSweepEvery = std::chrono::seconds(15);
inline constexpr auto kUdpIdle = std::chrono::seconds(60);

// Each flow holds a descriptor. One edge (a source address) keeps at most
// kUdpFlowsPerEdge; all edges together at most a share of the process's
// descriptor limit that leaves kFdsKeptFromFlows or more for the rest
// (target dials, the control poll, relays, the status endpoint).
inline constexpr std::size_t kUdpFlowsPerEdge = 1024;
inline constexpr std::size_t kFdsKeptFromFlows = 128;
// Half of fd_limit, less if that would leave fewer than kFdsKeptFromFlows.
std::size_t UdpFlowsFor(uint64_t fd_limit);
// UdpFlowsFor this process's soft limit of open descriptors.
std::size_t UdpFlowsAllowed();

class UdpServer : public std::enable_shared_from_this<UdpServer> {
 public:
  // Opens a UDP socket connected to a target address ("host:port").
  using Dialer = std::function<asio::awaitable<copse::Result<std::shared_ptr<copse::DatagramConn>>>(std::string)>;
  struct Options {
    copse::LoopClock clock = copse::LoopClock::Real();  // of `last` and of the sweeper
    Dialer dial;
    // A new flow beyond either bound replaces the least recently active
    // flow of its edge, or, beyond the second, of the edge with the most.
    std::size_t flows_per_edge = kUdpFlowsPerEdge;
    std::size_t flows = UdpFlowsAllowed();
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
  // Ends at once every flow whose edge-side address is ip (an edge that
  // left the configuration).
  asio::awaitable<void> EndFlowsFrom(asio::ip::address ip);

 private:
  struct Flow;
  using Table = std::map<std::string, std::shared_ptr<Flow>>;
  // One edge's flows, least recently active first.
  using Order = std::list<Table::iterator>;
  struct Flow {
    std::shared_ptr<copse::DatagramConn> conn;
    copse::Time last;
    asio::ip::address edge;  // the source's address
    Order::iterator place;   // in edges_[edge], while listed
    bool listed = false;     // in flows_ (a replaced flow is not)
  };

  UdpServer(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc, Options opts);
  // Parses the header and opens its flow; called with mu_ held. Null when
  // the header is refused or the target cannot be opened.
  asio::awaitable<std::shared_ptr<Flow>> OpenFlow(std::string_view header, copse::AddrPort from, std::string key);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<UdpServer> self, std::shared_ptr<Flow> flow,
                                         copse::AddrPort to, std::string key);
  static asio::awaitable<void> SweepLoop(std::shared_ptr<UdpServer> self);
  // The flow bounds' bookkeeping, with mu_ held. Admit makes room for one
  // more flow of edge (closing and forgetting the flows it replaces); false
  // when the bounds leave none. Touch records activity; Forget drops a flow
  // from the table.
  bool Admit(const asio::ip::address& edge);
  void Insert(const std::string& key, std::shared_ptr<Flow> flow);
  void Touch(Flow& flow);
  void Forget(Table::iterator it);

  asio::any_io_executor ex_;
  std::shared_ptr<copse::PacketConn> pc_;
  Options opts_;
  // The server's lock, awaitable because opening a flow (a name lookup)
  // happens under it. Guards flows_ and every flow's `last`.
  copse::AsyncMutex mu_;
  Table flows_;
  std::map<asio::ip::address, Order> edges_;  // every flow of flows_, by edge
  std::atomic<bool> serving_{true};  // false once the receive loop has ended
};

}  // namespace tamarin
