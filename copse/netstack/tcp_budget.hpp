// The memory every TCP connection of one stack draws its receive and send
// rings from. A connection is always given a small floor; beyond it, it
// may grow to its share: the budget split evenly among the connections
// that hold buffers now, so a few busy streams get large windows and many
// get less, and the sum stays near the budget however many there are.
// Rings give their memory back when a connection goes quiet, which leaves
// more for the rest. Not thread-safe: the owner's lock guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>

namespace copse::netstack {

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  void set_limit(std::size_t limit) { limit_ = limit; }
  std::size_t used() const { return used_; }

  // Grants n more bytes when they fit under the limit.
  bool Reserve(std::size_t n) {
    if (used_ + n > limit_) return false;
    used_ += n;
    return true;
  }
  // Counts n bytes a connection is always given (its floor).
  void Take(std::size_t n) { used_ += n; }
  void Release(std::size_t n) { used_ -= n; }

  // A connection started or stopped holding ring memory.
  void Join() { ++holders_; }
  void Leave() { --holders_; }
  std::size_t holders() const { return holders_; }

  // What one connection may hold of one ring: its even part of the budget,
  // rounded down to a power of two (the size rings come in), never below
  // floor.
  std::size_t Share(std::size_t floor) const {
    const std::size_t even = limit_ / std::max<std::size_t>(holders_, 1);
    return std::max(floor, even ? std::bit_floor(even) : 0);
  }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t holders_ = 0;
};

}  // namespace copse::netstack
