// The packet buffer that crosses the WireGuard engine / TCP/IP stack seam.
//
// A buffer holds one whole IP packet (or one UDP datagram on the outer side)
// with room in front for the 16-byte WireGuard data header and room behind
// for up to 15 bytes of padding and the 16-byte tag, so the engine encrypts
// and decrypts in place. Buffers come from a pool and go back to it when the
// owning Packet is destroyed: no heap allocation per packet once warm.
//
// The pool (packet.cpp): buffers are carved from slabs mapped from the
// system, never from the malloc heap, so a spare buffer kept for reuse never
// holds a heap page that a burst's freed memory could otherwise give back.
// Spares sit in a small cache per thread (its own spin lock, free of
// contention except while a trim takes the cache) in front of one locked
// list. Slabs are never unmapped; TrimPacketPool empties every thread's
// cache into the list and gives the pages of all spare buffers back to the
// system, so a pool that served a burst costs only the pages of the buffers
// still in use.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace copse {

class PacketBuf {
 public:
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kHeadroom = 16;  // WireGuard data message header
  static constexpr std::size_t kTailroom = 32;  // padding to 16 bytes + 16-byte tag
  static constexpr std::size_t kMaxPayload = kSize - kHeadroom - kTailroom;

  // The packet is bytes [offset_, offset_ + len_) of the storage.
  uint8_t* data() { return storage_ + offset_; }
  const uint8_t* data() const { return storage_ + offset_; }
  std::size_t size() const { return len_; }
  std::span<uint8_t> bytes() { return {data(), len_}; }
  std::span<const uint8_t> bytes() const { return {data(), len_}; }

  std::size_t headroom() const { return offset_; }
  std::size_t tailroom() const { return kSize - offset_ - len_; }

  // The whole storage, for receiving into and for in-place transforms.
  uint8_t* storage() { return storage_; }
  static constexpr std::size_t capacity() { return kSize; }

  // Places the packet at [offset, offset + len) of the storage.
  void set(std::size_t offset, std::size_t len) {
    assert(offset + len <= kSize && "packet outside its buffer");
    offset_ = offset;
    len_ = len;
  }
  // An empty packet at the standard headroom, ready to be filled.
  void reset() { set(kHeadroom, 0); }
  // Grows the packet at its front by n bytes and returns the new front.
  uint8_t* push_front(std::size_t n) {
    assert(n <= offset_ && "not enough headroom");
    offset_ -= n;
    len_ += n;
    return data();
  }
  // Drops n bytes from the front.
  void pull_front(std::size_t n) {
    assert(n <= len_);
    offset_ += n;
    len_ -= n;
  }
  // Sets the length, keeping the front where it is.
  void resize(std::size_t len) {
    assert(offset_ + len <= kSize && "not enough tailroom");
    len_ = len;
  }

 private:
  std::size_t offset_ = kHeadroom;
  std::size_t len_ = 0;
  alignas(64) uint8_t storage_[kSize];
};

struct PacketReturn {
  void operator()(PacketBuf* p) const noexcept;
};
using Packet = std::unique_ptr<PacketBuf, PacketReturn>;

// A buffer from the process-wide pool, reset to an empty packet. Never null.
Packet NewPacket();

// Gives the memory of every spare buffer (in the shared list and in every
// thread's cache) back to the system, once a burst is over. The buffers stay
// in the pool; a buffer taken again gets fresh zeroed pages on first touch.
// Pages shared with a buffer in use stay. Safe from any thread, at any time.
void TrimPacketPool();

// The seam: a consumer of whole IP packets in batches. It takes the packets
// it keeps by moving them out of the span and leaves the rest to be dropped.
// It must not block; a packet it cannot deliver is dropped and counted, never
// an error to the sender.
using PacketHandler = std::function<void(std::span<Packet>)>;

}  // namespace copse
