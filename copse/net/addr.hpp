// An IP address and a port, with the system's one way of joining them and
// the one way of taking "host:port" texts apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/address.hpp>

#include "copse/base/result.hpp"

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

// "host:port" or "[v6]:port" into host and port texts (brackets removed); the
// host may be empty. Errors (kind Invalid): "address %s: missing port in
// address", "...: too many colons in address", "...: missing ']' in address",
// "...: unexpected '[' in address" / "... ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// A decimal port 0..65535 (kind Invalid otherwise: "invalid port %q").
Result<uint16_t> ParsePort(std::string_view port);

struct HostPort {
  std::string host;  // a name or an IP literal, without brackets
  uint16_t port = 0;
};
// SplitHostPort with the port read as by ParsePort ("address %s: invalid port %q").
Result<HostPort> ParseHostPort(std::string_view hostport);

// The same with an IP literal as the host ("address %s: host is not an IP
// address"); an IPv4-mapped IPv6 address gives the IPv4 address it carries.
Result<AddrPort> ParseAddrPort(std::string_view hostport);

// A v4-mapped IPv6 address as the IPv4 address it carries; others as they are.
asio::ip::address Unmapped(const asio::ip::address& a);

}  // namespace copse
