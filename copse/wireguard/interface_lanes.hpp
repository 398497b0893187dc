// The delivery lanes of an interface: decrypted IP packets are handed to
// the inbound handler on a few threads of their own, each packet on the
// lane its flow hashes to (addresses, protocol, ports). One flow's packets
// always take one lane and each lane delivers in the order it was given, so
// no flow is ever reordered; different flows are taken in in parallel, and
// the receive thread goes back to its socket as soon as it has queued a
// batch instead of running the stack's input and the replies it sends.
//
// A batch smaller than kHandOffFrom (the receive thread is keeping up) is
// delivered on the calling thread for each lane that is idle, which costs
// no wake-up, adds no latency and keeps the buffers in that thread's cache;
// a full one (the receive thread is backlogged) goes to the lanes' threads. A lane delivers on one thread at
// a time either way, so its order holds.
//
// A lane's thread starts with its first packets and ends after idle_exit
// without any (its stack and its caches of pooled buffers go back). A lane
// holds at most kMaxQueued packets: past that Deliver waits for it, so a
// receiver that cannot keep up pushes back on the socket (whose buffer then
// drops) instead of queueing without bound. Stop is idempotent and callable
// from any thread, a lane's own included (from inside the handler: that
// lane's thread is let go, not joined); packets still queued are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "copse/base/packet.hpp"

namespace copse::wireguard {

class DeliveryLanes {
 public:
  // Shorter than the agent's wait before it gives memory back after its
  // last stream (tamarin/activity.hpp), so what an ended lane's thread held
  // (its cache of pooled buffers) is back in the pool before that trim.
  static constexpr std::chrono::milliseconds kIdleExit{500};
  // Batches from this size on go to the lanes' threads: two full reads of
  // the socket (ReceiveLoop's largest batch). A smaller one means the
  // receive thread is keeping up, and a hand-off costs a wake-up per lane
  // and buffers gone cold on another core.
  static constexpr std::size_t kHandOffFrom = 2 * 64;
  // Packets a lane queues at most before Deliver waits for it: one such
  // batch, waiting while the lane's thread runs the one before it; every
  // buffer beyond that would only add to the agent's peak memory.
  static constexpr std::size_t kMaxQueued = kHandOffFrom;

  // handler: called on a lane's thread with a batch of that lane's packets,
  // in order; it takes the packets it keeps by moving them out.
  DeliveryLanes(std::size_t lanes, std::function<void(std::span<Packet>)> handler,
                std::chrono::milliseconds idle_exit = kIdleExit);
  ~DeliveryLanes();
  DeliveryLanes(const DeliveryLanes&) = delete;
  DeliveryLanes& operator=(const DeliveryLanes&) = delete;

  // min(CPUs this process may run on - 1, 2): one lane on two CPUs (the
  // receive thread and the stack's input apart). Two already take more
  // than the receive thread can feed them (each ran under half its load
  // with 8 streams), and each one more adds its queue, its thread and its
  // allocator arena to the agent's peak memory.
  static std::size_t DefaultLanes();
  // The lane of an IP packet among n (n > 0).
  static std::size_t LaneOf(const PacketBuf& ip, std::size_t n);

  // Moves each packet onto its lane, from any thread. After Stop, the
  // packets are dropped.
  void Deliver(std::span<Packet> pkts);
  void Stop();

  std::size_t lanes() const { return lanes_.size(); }

 private:
  using Handler = std::function<void(std::span<Packet>)>;
  // What a lane's thread uses: it holds its own references, so a lane let
  // go from inside the handler may outlive the lanes while it unwinds.
  struct Lane {
    std::shared_ptr<const Handler> handler;
    std::chrono::milliseconds idle_exit;
    std::mutex mu;
    std::condition_variable work;  // the lane's thread waits for packets
    std::condition_variable room;  // Deliver waits for the queue to shrink
    std::vector<Packet> queue;     // mu
    bool running = false;          // mu: a thread serves the lane
    bool busy = false;             // mu: a batch of the lane is being delivered
    bool stop = false;             // mu
    std::thread thread;            // mu
  };
  // Starts the lane's thread when none runs. Under lane.mu.
  static void Start(const std::shared_ptr<Lane>& lane);
  static void Run(std::shared_ptr<Lane> lane);

  std::vector<std::shared_ptr<Lane>> lanes_;
};

}  // namespace copse::wireguard
