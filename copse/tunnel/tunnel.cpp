#include "copse/tunnel/tunnel.hpp"

#include <memory>
#include <vector>

#include "copse/base/join.hpp"

namespace copse::tunnel {
namespace {

// Each direction reads into a small buffer while its source trickles and
// into a large one only while the source has more than that waiting: the
// large buffer is taken once reads fill the small one (twice in a row for
// a stream that has not been busy yet: one full read is as often a short
// message that happened to fit exactly), and given back as soon as a read
// leaves it part empty, i.e. the source had nothing more right now. So
// only the directions moving a backlog at this moment hold a large buffer,
// and 64 KiB of it (below the allocator's mmap threshold, so taking and
// dropping it is cheap) keeps one stream's throughput. Unless a backlog is
// moving through the small buffer (its reads fill it and no large one is
// free), a direction waits for its source's next bytes holding no buffer
// at all, as most of a long-lived splice's directions do most of the time,
// and takes the small one once they are there.
constexpr std::size_t kSmallBuf = 1024;
constexpr std::size_t kLargeBuf = 64 * 1024;
constexpr int kFullReadsBeforeFirstGrow = 2;

// One direction's large buffer, held while its group's allowance (if any)
// has room for it.
class LargeBuffer {
 public:
  explicit LargeBuffer(LargeBuffers* allowance) : allowance_(allowance) {}
  ~LargeBuffer() { Drop(); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  explicit operator bool() const { return buf_ != nullptr; }
  std::span<uint8_t> Span() const { return {buf_.get(), kLargeBuf}; }
  bool Take() {
    if (allowance_ && !allowance_->TryTake()) return false;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(kLargeBuf);
    return true;
  }
  void Drop() {
    if (!buf_) return;
    buf_.reset();
    if (allowance_) allowance_->Give();
  }

 private:
  LargeBuffers* allowance_;
  std::unique_ptr<uint8_t[]> buf_;
};

// Copies src (read from `from`) into dst. An orderly end of src half-closes
// dst, so dst's answer may still flow; any other end (a failed read or
// write: a reset, the tunnel closing, the agent stopping) resets both, so
// neither peer can take a cut transfer for a finished one.
asio::awaitable<int64_t> CopyInto(Source src, std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> dst,
                                  std::shared_ptr<LargeBuffers> allowance) {
  int64_t moved = 0;
  std::unique_ptr<uint8_t[]> small;
  LargeBuffer large(allowance.get());
  bool was_busy = false;
  int full_reads = 0;
  bool orderly = false;
  for (;;) {
    if (!large && full_reads < kFullReadsBeforeFirstGrow) {
      small.reset();
      auto ready = co_await src.WaitReadable();
      if (!ready) {
        orderly = ready.error().Is(ErrorKind::Eof);
        break;
      }
    }
    if (!large && !small) small = std::make_unique_for_overwrite<uint8_t[]>(kSmallBuf);
    std::span<uint8_t> buf = large ? large.Span() : std::span<uint8_t>(small.get(), kSmallBuf);
    auto n = co_await src.ReadSome(buf);
    if (!n || *n == 0) {
      orderly = !n && n.error().Is(ErrorKind::Eof);
      break;
    }
    if (!co_await dst->WriteAll(buf.first(*n))) break;
    moved += static_cast<int64_t>(*n);
    if (*n < buf.size()) {
      large.Drop();
      full_reads = 0;
    } else if (!large && ++full_reads >= (was_busy ? 1 : kFullReadsBeforeFirstGrow) && large.Take()) {
      small.reset();
      was_busy = true;
      full_reads = 0;
    }
  }
  if (orderly) {
    if (!dst->CloseWrite()) dst->Close();
  } else {
    dst->Abort();
    from->Abort();
  }
  co_return moved;
}

asio::awaitable<Result<void>> Ready() { co_return Result<void>{}; }

}  // namespace

bool LargeBuffers::TryTake() {
  std::size_t n = free_.load(std::memory_order_relaxed);
  while (n > 0 && !free_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0;
}

asio::awaitable<Result<Header>> ReadHeader(BufferedReader& reader) {
  auto line = co_await reader.ReadLine(kMaxHeaderLine);
  if (!line) co_return Fail(line.error());
  co_return ParseHeader(*line);
}

Source SourceOf(std::shared_ptr<ByteStream> s) { return Source(std::move(s), nullptr, false); }

Source SourceOf(std::shared_ptr<BufferedReader> r) {
  std::shared_ptr<ByteStream> s = r->Stream();
  return Source(std::move(s), std::move(r), false);
}

Source SourceAfter(std::shared_ptr<BufferedReader> r) {
  std::shared_ptr<ByteStream> s = r->Stream();
  return Source(std::move(s), std::move(r), true);
}

BufferedReader* Source::Reader() {
  if (reader_ && let_go_ && reader_->Buffered() == 0) reader_.reset();
  return reader_.get();
}

// Not coroutines: the stream's own operation is what a waiting direction
// holds, with no frame of this one around it.
asio::awaitable<Result<std::size_t>> Source::ReadSome(std::span<uint8_t> buf) {
  BufferedReader* r = Reader();
  return r ? r->ReadSome(buf) : stream_->ReadSome(buf);
}

asio::awaitable<Result<void>> Source::WaitReadable() {
  BufferedReader* r = Reader();
  return r && r->Buffered() > 0 ? Ready() : stream_->WaitReadable();
}

asio::awaitable<std::pair<int64_t, int64_t>> Proxy(std::shared_ptr<ByteStream> a, Source aSource,
                                                   std::shared_ptr<ByteStream> b, Source bSource,
                                                   std::shared_ptr<LargeBuffers> large) {
  // b->a as a task of its own, so the two directions run on any threads of the pool.
  auto [ab, ba] = co_await Join(CopyInto(std::move(aSource), a, b, large), CopyInto(std::move(bSource), b, a, large));
  a->Close();
  b->Close();
  co_return std::pair{ab, ba};
}

}  // namespace copse::tunnel
