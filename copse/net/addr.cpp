#include "copse/net/addr.hpp"

#include <charconv>

#include <fmt/format.h>

namespace copse {

std::string AddrPort::String() const {
  return JoinHostPort(addr.to_string(), static_cast<int64_t>(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::string_view(fmt::format("{}", port)));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(hp) + ": " + std::string(why), ErrorKind::Invalid);
  };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) return hp[end + 1] == ':' ? fail("too many colons in address") : fail("missing port in address");
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

Result<uint16_t> ParsePort(std::string_view port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return Fail("invalid port \"" + std::string(port) + "\"", ErrorKind::Invalid);
  }
  return static_cast<uint16_t>(v);
}

Result<HostPort> ParseHostPort(std::string_view hp) {
  auto split = SplitHostPort(hp);
  if (!split) return Fail(split.error());
  auto port = ParsePort(split->second);
  if (!port) return Fail(Error::Wrap("address " + std::string(hp), port.error()));
  return HostPort{std::move(split->first), *port};
}

Result<AddrPort> ParseAddrPort(std::string_view hp) {
  auto parsed = ParseHostPort(hp);
  if (!parsed) return Fail(parsed.error());
  asio::error_code ec;
  auto ip = asio::ip::make_address(parsed->host, ec);
  if (ec) return Fail(fmt::format("address {}: host is not an IP address", hp), ErrorKind::Invalid);
  return AddrPort{Unmapped(ip), parsed->port};
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace copse
