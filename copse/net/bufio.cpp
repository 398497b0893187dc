#include "copse/net/bufio.hpp"

#include <algorithm>
#include <cstring>

namespace copse {

BufferedReader::BufferedReader(std::shared_ptr<ByteStream> stream, std::size_t size)
    : stream_(std::move(stream)), buf_(std::max<std::size_t>(size, 16)) {}

asio::awaitable<Result<void>> BufferedReader::Fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = co_await stream_->ReadSome(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) co_return Fail(n.error());
  end_ += *n;
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> BufferedReader::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (Buffered() == 0) {
    // Large reads skip the buffer.
    if (buf.size() >= buf_.size()) co_return co_await stream_->ReadSome(buf);
    auto r = co_await Fill();
    if (!r) co_return Fail(r.error());
  }
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  co_return n;
}

asio::awaitable<Result<std::string>> BufferedReader::ReadLine(std::size_t limit) {
  std::string line;
  for (;;) {
    auto* b = buf_.data() + start_;
    auto* nl = static_cast<uint8_t*>(std::memchr(b, '\n', Buffered()));
    std::size_t take = nl ? static_cast<std::size_t>(nl - b) + 1 : Buffered();
    if (line.size() + take > limit) {
      // Consume only up to the limit, so nothing past a bounded read is taken.
      start_ += std::min(take, limit - line.size());
      co_return Fail("line too long", ErrorKind::Invalid);
    }
    line.append(reinterpret_cast<char*>(b), take);
    start_ += take;
    if (nl) co_return line;
    auto r = co_await Fill();
    if (!r) co_return Fail(r.error());
  }
}

}  // namespace copse
