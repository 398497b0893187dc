// One socket's data-path thread: it blocks in the socket's batched receive
// (one system call per wake-up, no event loop in between) and hands each
// batch to its callback on that thread, run to completion. A batch is one
// read, or two when the first came back full.
//
// A batch of nothing but rejected datagrams (forged, replayed, not ours)
// that left the socket empty makes the thread pause before its next read
// (ReadPause): a flood of junk is then read in batches of a hundred or more
// instead of a wake-up per few datagrams, which is most of what each one
// costs beyond the kernel's own receive. The pause doubles while batch after
// batch is junk, up to ReadPause::kMost; a backlogged socket is read on at
// once, so the pause never caps how fast the socket is drained. Accepted
// traffic resets the junk pause; a packet that arrives right behind junk
// waits at most the pause.
//
// Accepted traffic pauses too, for ReadPause::kBulk, when the batch emptied
// the socket and ended with a full-sized datagram: a bulk transfer arriving
// slower than the thread takes it in (a peer's userspace WireGuard, a slow
// link) otherwise wakes the thread for every one or two datagrams, and each
// such batch costs an ACK datagram, a wake-up of the reader and a write to
// the target of its own; that was most of the agent's CPU per byte at a
// gigabit. Pausing lets the next batch gather a dozen or more. Short
// datagrams (requests, answers, ACKs) never pause, so a round trip waits
// for nothing.
//
// Stop is idempotent and callable from any thread, the loop's own included
// (from inside a callback): it shuts the socket's receive side down, which
// wakes the blocked receive, then joins the thread, or lets it go when the
// caller is the thread itself.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "copse/base/packet.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/udp_transport.hpp"

namespace copse::wireguard {

// The pause after each batch.
class ReadPause {
 public:
  static constexpr std::chrono::microseconds kFirst{200};
  static constexpr std::chrono::microseconds kMost{2000};
  // Short enough that the sender's round trip hardly grows, long enough
  // that a gigabit's datagrams gather into batches of ten or more.
  static constexpr std::chrono::microseconds kBulk{100};
  // A datagram at least this long carries a segment near the tunnel's MTU.
  static constexpr std::size_t kFullSized = 1024;
  // accepted: the engine took one of the batch's datagrams; drained: the
  // batch's last read found the socket empty before it was full;
  // full_sized: the batch's last datagram was kFullSized bytes or more.
  std::chrono::microseconds After(bool accepted, bool drained, bool full_sized) {
    if (accepted) {
      next_ = kFirst;
      return drained && full_sized ? kBulk : std::chrono::microseconds{};
    }
    if (!drained) return {};
    const auto pause = next_;
    next_ = std::min(2 * next_, kMost);
    return pause;
  }

 private:
  std::chrono::microseconds next_ = kFirst;
};

class ReceiveLoop {
 public:
  // Takes the datagrams it keeps by moving them out of the span; returns
  // whether it accepted any of them.
  using Batch = std::function<bool(std::span<Packet>, std::span<const AddrPort>)>;

  // Starts the thread at once.
  ReceiveLoop(std::shared_ptr<UdpTransport> t, Batch on_batch);
  ~ReceiveLoop();
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;

  // Signals the thread to end after the batch it is running, without waiting.
  void Signal();
  // Signals, then joins (never from the loop's own thread: there it lets
  // the thread end by itself).
  void Stop();

 private:
  // What the thread uses: it holds its own reference, so a loop that is let
  // go from inside its callback may be destroyed while the thread unwinds.
  struct State {
    std::shared_ptr<UdpTransport> t;
    Batch on_batch;
    std::atomic<bool> stop{false};
    // Up to two reads' worth of datagrams per batch.
    std::array<Packet, 2 * UdpTransport::kBatch> bufs;
    std::array<AddrPort, 2 * UdpTransport::kBatch> from;
  };
  static void Run(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
  std::mutex join_mu_;
  std::thread thread_;  // join_mu_
};

}  // namespace copse::wireguard
