// A read buffer in front of a byte stream, for line-oriented protocols (the
// tunnel's header line, SMTP).
//
// One task reads at a time (the reader is not safe for concurrent reads);
// the stream underneath keeps its own rules (deadlines, Close from any task).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/base/result.hpp"
#include "copse/net/stream.hpp"

namespace copse {

class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(std::shared_ptr<ByteStream> stream, std::size_t size = kDefaultSize);

  // Buffered bytes first; otherwise one read of the stream.
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf);

  // Up to and including the first '\n'. More than limit bytes without one
  // fails with "line too long" (kind Invalid; the bytes read stay consumed).
  // The stream's error when it ends first, even after some bytes (those
  // bytes are dropped with the partial line).
  asio::awaitable<Result<std::string>> ReadLine(std::size_t limit);

  // Bytes read from the stream but not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }
  // The buffered bytes themselves, without consuming them.
  std::span<const uint8_t> Peek() const { return {buf_.data() + start_, Buffered()}; }

  const std::shared_ptr<ByteStream>& Stream() const { return stream_; }

 private:
  asio::awaitable<Result<void>> Fill();

  std::shared_ptr<ByteStream> stream_;
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;  // buffered bytes are buf_[start_, end_)
};

}  // namespace copse
