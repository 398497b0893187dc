#include "copse/base/addr.hpp"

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

}  // namespace copse
