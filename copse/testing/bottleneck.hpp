// A bottleneck link's sending end: a FIFO queue of bounded size in front of
// a link of fixed rate. Admit tells when a packet has been sent onto the
// link, or that the queue had no room (tail drop). Time comes in as an
// argument; the in-memory link and the benchmarks' relay both use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "copse/base/context.hpp"

namespace copse::testing {

class Bottleneck {
 public:
  // rate in bytes per second (0: no limit); queue_limit in bytes, the
  // packet being sent included (0: unbounded).
  Bottleneck(double rate = 0, std::size_t queue_limit = 0) : rate_(rate), queue_limit_(queue_limit) {}

  bool Limited() const { return rate_ > 0; }

  // The moment a packet of size bytes offered at now has left the queue
  // and crossed the link; nullopt when it was dropped.
  std::optional<Time> Admit(std::size_t size, Time now) {
    if (rate_ <= 0) return now;
    std::size_t queued = Queued(now);
    if (queue_limit_ && queued + size > queue_limit_) {
      ++dropped_;
      return std::nullopt;
    }
    Time start = in_flight_.empty() ? now : std::max(now, in_flight_.back().first);
    Time left = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(size) / rate_));
    in_flight_.emplace_back(left, size);
    bytes_ += size;
    max_queued_ = std::max(max_queued_, bytes_);
    return left;
  }

  // Bytes waiting or being sent at now.
  std::size_t Queued(Time now) {
    while (!in_flight_.empty() && in_flight_.front().first <= now) {
      bytes_ -= in_flight_.front().second;
      in_flight_.pop_front();
    }
    return bytes_;
  }

  uint64_t Dropped() const { return dropped_; }
  std::size_t MaxQueued() const { return max_queued_; }

 private:
  double rate_;
  std::size_t queue_limit_;
  std::deque<std::pair<Time, std::size_t>> in_flight_;  // (time it has left, bytes), in order
  std::size_t bytes_ = 0;
  std::size_t max_queued_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace copse::testing
