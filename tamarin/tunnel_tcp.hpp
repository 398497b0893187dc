// The TCP server inside the tunnel (port 9111): each stream starts with a
// Header naming a TCP target, which is dialled with the machine's own
// sockets and spliced to the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/net/stream.hpp"
#include "copse/tunnel/tunnel.hpp"

namespace tamarin::tunnelsrv {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kDialTimeout = std::chrono::seconds(8);
// The splice directions of one edge that may read through a large buffer
// at once (64 KiB each); the rest read through a small one. What one edge's
// stalled streams pin in the splice stays near 4 MiB however many there
// are, and the other edges' allowances are their own.
inline constexpr std::size_t kLargeBuffersPerEdge = 64;

// The time limits of one stream; only tests change them.
struct StreamLimits {
  copse::Duration header = kHeaderTimeout;
  copse::Duration dial = kDialTimeout;
};

// The streams being spliced, so that the agent can cut them at once: all of
// them when it stops, or those of one edge when the edge leaves the
// configuration. Cutting resets both ends, the target's and the edge's, so
// neither takes a cut transfer for a finished one. Each edge's splices also
// share one allowance of large buffers while any is listed. Safe from any
// thread.
class LiveStreams {
 public:
  explicit LiveStreams(std::size_t large_per_edge = kLargeBuffersPerEdge) : large_per_edge_(large_per_edge) {}

  // Lists a splice for as long as the handle lives.
  class Handle {
   public:
    Handle(std::shared_ptr<LiveStreams> owner, const std::shared_ptr<copse::ByteStream>& tunnel,
           const std::shared_ptr<copse::ByteStream>& target);
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The allowance of the splice's edge.
    const std::shared_ptr<copse::tunnel::LargeBuffers>& Large() const { return large_; }

   private:
    std::shared_ptr<LiveStreams> owner_;
    uint64_t id_ = 0;
    std::shared_ptr<copse::tunnel::LargeBuffers> large_;
  };

  void AbortAll();
  // Those whose tunnel side comes from ip.
  void AbortFrom(const asio::ip::address& ip);
  std::size_t Size();

 private:
  struct Splice {
    asio::ip::address edge;
    std::weak_ptr<copse::ByteStream> tunnel, target;
  };
  void Abort(const std::function<bool(const Splice&)>& which);

  struct Edge {
    std::shared_ptr<copse::tunnel::LargeBuffers> large;
    std::size_t splices = 0;
  };

  const std::size_t large_per_edge_;
  std::mutex mu_;
  uint64_t next_id_ = 0;                          // mu_
  std::map<uint64_t, Splice> splices_;            // mu_
  std::map<asio::ip::address, Edge> edges_;       // mu_; those with splices listed
};

// Accepts until accepting fails; each stream on a task of its own, listed
// in live (may be null) while it is spliced.
asio::awaitable<void> serveTCP(std::shared_ptr<copse::StreamListener> listener, std::shared_ptr<LiveStreams> live);
// Serves one tunnelled stream to its end. Anything wrong (no header within
// 10 s, not "tcp", a port outside 1..65535, a target that cannot be reached
// within 8 s) closes the stream without a byte written to it.
asio::awaitable<void> handleStream(std::shared_ptr<copse::ByteStream> conn, StreamLimits limits = {},
                                   std::shared_ptr<LiveStreams> live = nullptr);

}  // namespace tamarin::tunnelsrv
