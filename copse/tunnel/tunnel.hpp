// What precedes every tunnelled connection (the Header naming its target),
// the reader that takes it off the stream, and the splice that joins the
// tunnelled stream to the target afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>

#include "copse/net/bufio.hpp"
#include "copse/net/stream.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/base/result.hpp"

namespace copse::tunnel {

// Reads one header line (up to and including its line feed) from reader and
// parses it. A stream that ends, fails or times out before the line feed
// gives that error, even when a whole object came. The reader keeps any
// payload that arrived with the header; the caller goes on reading from it.
asio::awaitable<Result<Header>> ReadHeader(BufferedReader& reader);

// Where one direction of a splice reads from: the stream itself, or the
// buffered reader that already holds its first bytes.
class Source {
 public:
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf);
  // Until a read would not wait, taking nothing (ByteStream::WaitReadable).
  asio::awaitable<Result<void>> WaitReadable();

 private:
  friend Source SourceOf(std::shared_ptr<ByteStream> s);
  friend Source SourceOf(std::shared_ptr<BufferedReader> r);
  friend Source SourceAfter(std::shared_ptr<BufferedReader> r);
  Source(std::shared_ptr<ByteStream> s, std::shared_ptr<BufferedReader> r, bool let_go)
      : stream_(std::move(s)), reader_(std::move(r)), let_go_(let_go) {}
  // The reader to read through now, if any.
  BufferedReader* Reader();

  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<BufferedReader> reader_;
  bool let_go_;  // the reader goes once it is empty
};
Source SourceOf(std::shared_ptr<ByteStream> s);
Source SourceOf(std::shared_ptr<BufferedReader> r);
// The bytes r already holds, then the stream beneath it directly; the
// reader (and its buffer) is let go once it is empty, so a long-lived idle
// splice does not keep the header's read buffer.
Source SourceAfter(std::shared_ptr<BufferedReader> r);

// How many directions of a group of splices (those of one edge) may read
// through a large buffer at once; one that finds none free reads through
// the small buffer until one is. A direction whose destination stalls keeps
// its large buffer, full, until the destination moves again, so without a
// bound what one edge's stalled streams pin grows with their number. Safe
// from any thread.
class LargeBuffers {
 public:
  explicit LargeBuffers(std::size_t n) : free_(n) {}
  bool TryTake();
  void Give() { free_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t Free() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> free_;
};

// Copies aSource into b and bSource into a until both directions end. A
// direction whose source ends in order half-closes its destination (or
// closes it when it cannot half-close), so the other direction can still
// finish; one that ends any other way (a failed read or write, a stream
// closed or aborted under it) aborts both streams, so each peer sees a
// reset rather than an end. Both streams are closed before it returns.
// Both directions' large buffers come out of `large` when one is given.
// Returns the bytes moved a->b and b->a.
asio::awaitable<std::pair<int64_t, int64_t>> Proxy(std::shared_ptr<ByteStream> a, Source aSource,
                                                   std::shared_ptr<ByteStream> b, Source bSource,
                                                   std::shared_ptr<LargeBuffers> large = nullptr);

}  // namespace copse::tunnel
