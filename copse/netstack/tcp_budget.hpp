// The memory every TCP connection of one stack draws its receive and send
// rings from. A connection is always given a small floor; beyond it, it
// may grow to its share: the budget split evenly among the connections
// that hold buffers now, so a few busy streams get large windows and many
// get less, and the sum stays near the budget however many there are.
// Rings give their memory back when a connection goes quiet, which leaves
// more for the rest.
//
// Each peer address has a part of its own as well (peer_limit), over all
// its connections' rings, floors included: a floor is given only while the
// peer's part has room for it, and past that a ring gets kMinRing, enough
// to make progress on, so the connection never waits for an event nobody
// would send. So what one peer's stalled streams pin is bounded near its
// part (plus kMinRing a ring), and never takes the others' floors or more
// than that part of the growth: what a peer holds past its part (those
// kMinRing rings, windows it was offered before) is not counted against
// the stack's limit, so the rest of the budget stays the other peers'.
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <map>

#include <asio/ip/address.hpp>

namespace copse::netstack {

class BufferBudget {
 public:
  using Peer = asio::ip::address;
  // What a ring is given when its peer's part cannot give it its floor: a
  // ring this small fills before a stalled stream's writer takes more
  // memory of its own to feed it.
  static constexpr std::size_t kMinRing = 1024;

  BufferBudget(std::size_t limit, std::size_t peer_limit) : limit_(limit), peer_limit_(peer_limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t peer_limit() const { return peer_limit_; }
  void set_limits(std::size_t limit, std::size_t peer_limit) {
    limit_ = limit;
    peer_limit_ = peer_limit;
    counted_ = 0;
    for (const auto& [p, part] : peers_) counted_ += std::min(part.bytes, peer_limit_);
  }
  // All the ring memory held, the peers' overflow included.
  std::size_t used() const { return used_; }
  // What counts against the limit: each peer's bytes up to its part.
  std::size_t counted() const { return counted_; }
  std::size_t used_by(const Peer& p) const {
    auto it = peers_.find(p);
    return it == peers_.end() ? 0 : it->second.bytes;
  }

  // Whether n more bytes of p's fit under both limits.
  bool Fits(const Peer& p, std::size_t n) const {
    return counted_ + n <= limit_ && used_by(p) + n <= peer_limit_;
  }
  // Grants n more bytes of p's when they fit.
  bool Reserve(const Peer& p, std::size_t n) {
    if (!Fits(p, n)) return false;
    Take(p, n);
    return true;
  }
  // Counts n bytes a ring of p's is always given (its floor, or the window
  // it offered).
  void Take(const Peer& p, std::size_t n) {
    if (n == 0) return;
    PeerPart& part = peers_[p];
    Count(part, part.bytes + n);
  }
  void Release(const Peer& p, std::size_t n) {
    if (n == 0) return;
    auto it = peers_.find(p);
    Count(it->second, it->second.bytes - n);
    Forget(it);
  }
  // The floor a ring of p's that holds `held` now is given: `floor` while
  // p's part has room for the rest of it, kMinRing otherwise.
  std::size_t FloorFor(const Peer& p, std::size_t held, std::size_t floor) const {
    const std::size_t more = floor > held ? floor - held : 0;
    return used_by(p) + more <= peer_limit_ ? floor : std::min(floor, kMinRing);
  }

  // A connection with p started or stopped holding ring memory.
  void Join(const Peer& p) {
    ++holders_;
    if (peers_[p].holders++ == 0) ++holding_peers_;
  }
  void Leave(const Peer& p) {
    --holders_;
    auto it = peers_.find(p);
    if (--it->second.holders == 0) --holding_peers_;
    Forget(it);
  }
  std::size_t holders() const { return holders_; }
  // Peers whose connections hold ring memory now.
  std::size_t peers() const { return holding_peers_; }

  // What one connection with p may hold of one ring: the budget split
  // evenly among the peers holding memory (at most a peer's part), that
  // split evenly among p's connections holding it, rounded down to a power
  // of two (the size rings come in), never below floor. One peer's many
  // streams thin out its own shares, not the other peers'.
  std::size_t Share(const Peer& p, std::size_t floor) const {
    auto it = peers_.find(p);
    const bool joined = it != peers_.end() && it->second.holders > 0;
    const std::size_t peers = holding_peers_ + (joined ? 0 : 1);
    const std::size_t mine = joined ? it->second.holders : 1;
    const std::size_t even = std::min(limit_ / peers, peer_limit_) / mine;
    return std::max(floor, even ? std::bit_floor(even) : 0);
  }

 private:
  struct PeerPart {
    std::size_t bytes = 0;
    std::size_t holders = 0;
  };
  using Peers = std::map<Peer, PeerPart>;
  void Count(PeerPart& part, std::size_t bytes) {
    used_ = used_ - part.bytes + bytes;
    counted_ = counted_ - std::min(part.bytes, peer_limit_) + std::min(bytes, peer_limit_);
    part.bytes = bytes;
  }
  void Forget(Peers::iterator it) {
    if (it->second.bytes == 0 && it->second.holders == 0) peers_.erase(it);
  }

  std::size_t limit_;
  std::size_t peer_limit_;
  std::size_t used_ = 0;
  std::size_t counted_ = 0;  // used_ less each peer's bytes past its part
  std::size_t holders_ = 0;
  std::size_t holding_peers_ = 0;
  Peers peers_;  // by peer address; absent while it holds nothing
};

}  // namespace copse::netstack
