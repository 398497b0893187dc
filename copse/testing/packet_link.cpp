#include "copse/testing/packet_link.hpp"

#include <cstring>

namespace copse::testing {

PacketLink::PacketLink(LinkOptions opts, std::function<Time()> clock)
    : opts_(std::move(opts)),
      clock_(std::move(clock)),
      rng_(opts_.seed),
      bottleneck_(opts_.rate, opts_.queue_limit) {}

void PacketLink::SetOptions(LinkOptions opts) {
  opts_ = std::move(opts);
  rng_.seed(opts_.seed);
  bottleneck_ = Bottleneck(opts_.rate, opts_.queue_limit);
}

void PacketLink::Send(std::span<Packet> pkts) {
  Time now = clock_();
  for (auto& p : pkts) {
    if (!p) continue;
    Packet pkt = std::move(p);
    ++stats_.sent;
    uint64_t index = index_++;
    if (opts_.drop_if && opts_.drop_if(index, *pkt)) {
      ++stats_.dropped;
      continue;
    }
    if (opts_.loss > 0 && uni_(rng_) < opts_.loss) {
      ++stats_.dropped;
      continue;
    }
    auto left = bottleneck_.Admit(pkt->size(), now);
    if (!left) {
      ++stats_.dropped;
      ++stats_.queue_dropped;
      continue;
    }
    Time due = *left + opts_.delay;
    if (opts_.duplicate > 0 && uni_(rng_) < opts_.duplicate) {
      Packet copy = NewPacket();
      copy->set(pkt->headroom(), pkt->size());
      std::memcpy(copy->data(), pkt->data(), pkt->size());
      ++stats_.duplicated;
      Enqueue(due, std::move(copy));
    }
    if (opts_.reorder > 0 && uni_(rng_) < opts_.reorder) {
      ++stats_.reordered;
      due += opts_.reorder_delay;
    }
    Enqueue(due, std::move(pkt));
  }
}

void PacketLink::Enqueue(Time due, Packet pkt) { queue_.emplace(std::pair{due, seq_++}, std::move(pkt)); }

void PacketLink::Poll(Time now) {
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    auto node = queue_.extract(queue_.begin());
    ++stats_.delivered;
    if (receiver_) receiver_(std::span<Packet>(&node.mapped(), 1));
  }
}

std::optional<Time> PacketLink::NextDeadline() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

}  // namespace copse::testing
