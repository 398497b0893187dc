// A byte ring that grows on demand and gives its memory back when asked,
// so an idle connection holds no buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace copse::netstack {

// Bytes [0, size()) are the ring's contents from its front. Writes beyond
// size() (WriteAt) fill space for data that arrives out of order; Commit
// then moves size() forward over bytes already written there.
class ByteRing {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  // The smallest storage, so the few bytes of a mostly idle connection (a
  // header line, a keystroke) take little and leave no large hole when freed.
  static constexpr std::size_t kMinCapacity = 256;
  // The capacity Reserve(n) gives: a power of 2, doubling from the current.
  std::size_t CapacityFor(std::size_t n) const {
    std::size_t cap = cap_ ? cap_ : kMinCapacity;
    while (cap < n) cap *= 2;
    return cap;
  }

  // Makes room for n bytes from the front, keeping contents and any bytes
  // written beyond size() (up to the old capacity).
  void Reserve(std::size_t n) {
    if (n <= cap_) return;
    const std::size_t cap = CapacityFor(n);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    // Keep everything that may hold data: the whole old ring, unwrapped.
    if (cap_) CopyOut(0, cap_, buf.get());
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }
  // Frees the storage; only when empty.
  void Release() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

  // Copies bytes to offset off from the front; capacity must cover them.
  void WriteAt(std::size_t off, std::span<const uint8_t> src) {
    std::size_t pos = (head_ + off) & (cap_ - 1);
    std::size_t first = std::min(src.size(), cap_ - pos);
    std::memcpy(buf_.get() + pos, src.data(), first);
    std::memcpy(buf_.get(), src.data() + first, src.size() - first);
  }
  void Append(std::span<const uint8_t> src) {
    Reserve(size_ + src.size());
    WriteAt(size_, src);
    size_ += src.size();
  }
  void Commit(std::size_t n) { size_ += n; }

  // Copies n bytes starting at offset off into dst.
  void CopyOut(std::size_t off, std::size_t n, uint8_t* dst) const {
    std::size_t pos = (head_ + off) & (cap_ - 1);
    std::size_t first = std::min(n, cap_ - pos);
    std::memcpy(dst, buf_.get() + pos, first);
    std::memcpy(dst + first, buf_.get(), n - first);
  }
  // Drops n bytes from the front.
  void Consume(std::size_t n) {
    size_ -= n;
    if (n) head_ = (head_ + n) & (cap_ - 1);
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace copse::netstack
