// The Header that names the target of one tunnelled connection or flow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "copse/base/json.hpp"
#include "copse/base/result.hpp"

namespace copse::tunnel {

// The target of one tunnelled connection. Port is not range-checked here:
// the servers refuse what is not 1..65535.
struct Header {
  std::string Proto;  // "tcp" or "udp"
  std::string Host;   // IPv4 literal, IPv6 literal without brackets, or a name
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("proto", &Header::Proto), json::F("host", &Header::Host),
                      json::F("port", &Header::Port)};
  }
};

// A header line longer than this is refused; the caller closes the stream.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;

// One JSON object, nothing but white space after it.
Result<Header> ParseHeader(std::string_view text);
// The wire form: the JSON object and one line feed.
std::string EncodeHeader(const Header& h);

}  // namespace copse::tunnel
