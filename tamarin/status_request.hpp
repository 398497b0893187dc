// The request head of the status endpoint, taken apart without I/O (the
// fuzz target builds it alone).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "copse/base/result.hpp"

namespace tamarin::status {

inline constexpr std::size_t kMaxHead = 8 << 10;  // a longer head is refused

struct RequestHead {
  std::string method;  // as sent: methods are case-sensitive
  std::string path;    // the target without its query
};

// Where the head ends in buf (just past its empty line, CRLF or a bare LF),
// or npos while it is incomplete.
std::size_t HeadEnd(std::string_view buf);

// Parses a complete head: "METHOD SP /target SP HTTP/1.x" and header lines
// "name: value". Anything else fails (kind Invalid), as does another HTTP
// version (kind Unsupported).
copse::Result<RequestHead> ParseHead(std::string_view head);

}  // namespace tamarin::status
