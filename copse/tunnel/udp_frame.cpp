#include "copse/tunnel/udp_frame.hpp"

namespace copse::tunnel {

std::optional<UdpFrame> ParseUdpFrame(std::span<const uint8_t> d) {
  if (d.size() < 2) return std::nullopt;
  switch (static_cast<UdpKind>(d[0])) {
    case UdpKind::Data:
      return UdpFrame{UdpKind::Data, {}, d.subspan(1)};
    case UdpKind::Header: {
      if (d.size() < 3) return std::nullopt;
      const std::size_t len = (std::size_t(d[1]) << 8) | d[2];
      if (d.size() < 3 + len) return std::nullopt;
      return UdpFrame{UdpKind::Header, std::string_view(reinterpret_cast<const char*>(d.data()) + 3, len),
                      d.subspan(3 + len)};
    }
  }
  return std::nullopt;
}

std::string EncodeHeaderFrame(std::string_view header_json, std::string_view payload) {
  std::string d;
  d.reserve(3 + header_json.size() + payload.size());
  d += static_cast<char>(UdpKind::Header);
  d += static_cast<char>(header_json.size() >> 8);
  d += static_cast<char>(header_json.size());
  d += header_json;
  d += payload;
  return d;
}

std::string EncodeDataFrame(std::string_view payload) {
  std::string d(1, static_cast<char>(UdpKind::Data));
  d += payload;
  return d;
}

}  // namespace copse::tunnel
