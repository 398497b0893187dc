// An in-memory link for whole IP packets that can drop, reorder, duplicate
// and delay them, seeded so a failing run replays exactly, on whatever time
// the test gives it (a FakeClock's Now()). With a rate it is also a
// bottleneck: packets leave one after another at that rate from a FIFO
// queue of bounded size (tail drop), then travel for the delay.
//
//   PacketLink ab(opts, [&] { return clock.Now(); });
//   ab.SetReceiver([&](std::span<Packet> p) { b.Input(p, clock.Now()); });
//   a's output = ab.Sender();   ...   ab.Poll(clock.Now()) delivers what is due.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <utility>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/testing/bottleneck.hpp"

namespace copse::testing {

struct LinkOptions {
  double loss = 0;          // probability a packet is dropped
  double duplicate = 0;     // probability a packet is delivered twice
  double reorder = 0;       // probability a packet is held back by reorder_delay
  Duration delay{};         // one-way delay of every packet
  Duration reorder_delay = std::chrono::milliseconds(5);
  // Bottleneck rate in bytes per second (0: no limit, packets only delayed).
  double rate = 0;
  // Bytes the bottleneck queue holds, the packet being sent included; a
  // packet that does not fit is dropped. 0: unbounded.
  std::size_t queue_limit = 0;
  uint64_t seed = 1;
  // Drops a packet when it returns true (given the 0-based index of the
  // packet on this link), before the random loss: for tests that need one
  // particular packet lost.
  std::function<bool(uint64_t index, const PacketBuf&)> drop_if;
};

class PacketLink {
 public:
  PacketLink(LinkOptions opts, std::function<Time()> clock);

  void SetReceiver(PacketHandler receiver) { receiver_ = std::move(receiver); }
  void SetOptions(LinkOptions opts);
  // Takes the packets (the link's input end, usable as an output handler).
  void Send(std::span<Packet> pkts);
  PacketHandler Sender() {
    return [this](std::span<Packet> p) { Send(p); };
  }
  // Delivers every packet due at or before now, in due order; packets sent
  // meanwhile with no delay are delivered in the same call.
  void Poll(Time now);
  std::optional<Time> NextDeadline() const;
  bool Idle() const { return queue_.empty(); }
  // Bytes waiting in (or being sent by) the bottleneck at now.
  std::size_t QueuedBytes(Time now) { return bottleneck_.Queued(now); }

  struct LinkStats {
    uint64_t sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0;
    uint64_t queue_dropped = 0;  // the bottleneck's queue was full (also in dropped)
  };
  // The bottleneck queue's high-water mark, bytes.
  std::size_t MaxQueued() const { return bottleneck_.MaxQueued(); }
  const LinkStats& Stats() const { return stats_; }

 private:
  void Enqueue(Time due, Packet pkt);

  LinkOptions opts_;
  std::function<Time()> clock_;
  PacketHandler receiver_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  // (due, order of sending) -> packet
  std::map<std::pair<Time, uint64_t>, Packet> queue_;
  uint64_t seq_ = 0;
  uint64_t index_ = 0;
  LinkStats stats_;
  Bottleneck bottleneck_;
};

}  // namespace copse::testing
