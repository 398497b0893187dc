// Reading what a probed service says: its first line, and one header of an
// HTTP answer, each bounded in bytes (and in time by the stream's deadline).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "copse/net/bufio.hpp"
#include "copse/net/stream.hpp"

namespace discover {

inline constexpr size_t kBannerBuffer = 512;
inline constexpr size_t kHttpBuffer = 2048;
inline constexpr int kMaxHeaderLines = 40;

// Up to and including the first line feed, or what came before the read
// ended (deadline, end of stream, error) or before `keep` bytes; trimmed.
// Empty when nothing came.
asio::awaitable<std::optional<std::string>> readLine(std::shared_ptr<copse::ByteStream> conn);

// One line of a response head: up to and including its line feed, of which
// the first `keep` bytes are kept and the rest is read past. ok is false
// when the read ended before a line feed.
struct HeadLine {
  std::string text;
  bool ok = false;
};
asio::awaitable<HeadLine> ReadHeadLine(copse::BufferedReader& r, size_t keep);

// The value of header `name` among the next kMaxHeaderLines lines of the
// head; empty when none matched before the head (or the read) ended.
asio::awaitable<std::string> headerValue(copse::BufferedReader& r, std::string name);

}  // namespace discover
