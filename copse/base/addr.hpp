// An IP address and a port, with the system's one way of joining them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace copse {

struct AddrPort {
  asio::ip::address addr;
  uint16_t port = 0;

  // "1.2.3.4:80" or "[fd00::1]:80".
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The port in decimal after a colon; the host in square brackets first when
// it contains a colon (an IPv6 literal). Used for every target and edge address.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace copse
