// One socket's data-path thread: it blocks in the socket's batched receive
// (one system call per wake-up, no event loop in between) and hands each
// batch to its callback on that thread, run to completion. A batch is one
// read, or two when the first came back full.
//
// A batch of nothing but rejected datagrams (forged, replayed, not ours)
// makes the thread pause kJunkPause before its next read: a flood of junk is
// then read in batches of dozens instead of a wake-up per few datagrams,
// which is most of what each one costs. Traffic that is accepted never
// pauses; a packet that arrives right behind a batch of junk waits at most
// the pause.
//
// Stop is idempotent and callable from any thread, the loop's own included
// (from inside a callback): it shuts the socket's receive side down, which
// wakes the blocked receive, then joins the thread, or lets it go when the
// caller is the thread itself.
#pragma once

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

class ReceiveLoop {
 public:
  // Takes the datagrams it keeps by moving them out of the span; returns
  // whether it accepted any of them.
  using Batch = std::function<bool(std::span<Packet>, std::span<const AddrPort>)>;
  static constexpr std::chrono::microseconds kJunkPause{200};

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
