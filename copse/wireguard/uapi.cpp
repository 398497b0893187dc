#include "copse/wireguard/uapi.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace copse::wireguard {
namespace {

tl::unexpected<Error> bad(std::string_view key, std::string_view why) {
  return Fail(fmt::format("invalid configuration line {}: {}", key, why), ErrorKind::Invalid);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Key> ParseKey(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hexval(s[2 * i]), lo = hexval(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

template <class T>
std::optional<T> ParseUint(std::string_view s) {
  T v{};
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Boolean keys: "true" does the thing; "false" is accepted and does nothing.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

std::optional<asio::ip::address> ParseIp(std::string_view s) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // No zone identifiers: they mean nothing to a tunnel endpoint.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

std::string ToBase64(std::span<const uint8_t> b) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    const size_t n = std::min<size_t>(3, b.size() - i);
    uint32_t v = uint32_t(b[i]) << 16;
    if (n > 1) v |= uint32_t(b[i + 1]) << 8;
    if (n > 2) v |= b[i + 2];
    s += kTable[v >> 18 & 63];
    s += kTable[v >> 12 & 63];
    s += n > 1 ? kTable[v >> 6 & 63] : '=';
    s += n > 2 ? kTable[v & 63] : '=';
  }
  return s;
}

asio::ip::address MaskAddress(const asio::ip::address& a, uint8_t bits) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (size_t i = 0; i < b.size(); ++i) {
      const int keep = std::max(0, std::min(8, int(bits) - int(8 * i)));
      b[i] &= static_cast<uint8_t>(0xff00 >> keep);
    }
    return asio::ip::address_v4(b);
  }
  auto b = a.to_v6().to_bytes();
  for (size_t i = 0; i < b.size(); ++i) {
    const int keep = std::max(0, std::min(8, int(bits) - int(8 * i)));
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return asio::ip::address_v6(b);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return Fail("allowed_ip must be address/bits", ErrorKind::Invalid);
  auto ip = ParseIp(s.substr(0, slash));
  if (!ip) return Fail("allowed_ip has no valid address", ErrorKind::Invalid);
  auto bits = ParseUint<unsigned>(s.substr(slash + 1));
  const unsigned max = ip->is_v4() ? 32 : 128;
  if (!bits || *bits > max) return Fail("allowed_ip prefix length out of range", ErrorKind::Invalid);
  return Prefix{MaskAddress(*ip, static_cast<uint8_t>(*bits)), static_cast<uint8_t>(*bits)};
}

Result<ConfigChange> ParseSet(std::string_view text) {
  ConfigChange c;
  PeerChange* peer = nullptr;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return Fail("invalid configuration text: the last line does not end in a line feed", ErrorKind::Invalid);
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) break;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("invalid configuration line: no '='", ErrorKind::Invalid);
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseKey(value);
      if (!k) return bad(key, "not 64 hex digits");
      c.peers.emplace_back();
      peer = &c.peers.back();
      peer->public_key = *k;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseKey(value);
        if (!k) return bad(key, "not 64 hex digits");
        c.private_key = *k;
      } else if (key == "listen_port") {
        auto p = ParseUint<uint16_t>(value);
        if (!p) return bad(key, "not a port number");
        c.listen_port = *p;
      } else if (key == "fwmark") {
        auto m = ParseUint<uint32_t>(value);
        if (!m) return bad(key, "not a 32-bit number");
        c.fwmark = *m;
      } else if (key == "replace_peers") {
        auto b = ParseBool(value);
        if (!b) return bad(key, "must be true");
        c.replace_peers = c.replace_peers || *b;
      } else {
        return bad(key, "unknown device key");
      }
      continue;
    }
    if (key == "preshared_key") {
      auto k = ParseKey(value);
      if (!k) return bad(key, "not 64 hex digits");
      peer->preshared_key = *k;
    } else if (key == "remove") {
      auto b = ParseBool(value);
      if (!b) return bad(key, "must be true");
      peer->remove = peer->remove || *b;
    } else if (key == "update_only") {
      auto b = ParseBool(value);
      if (!b) return bad(key, "must be true");
      peer->update_only = peer->update_only || *b;
    } else if (key == "endpoint") {
      auto e = ParseAddrPort(value);
      if (!e) return bad(key, e.error().message());
      if (e->port == 0) return bad(key, "port must be 1-65535");
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      auto s = ParseUint<uint16_t>(value);
      if (!s) return bad(key, "not a number of seconds (0-65535)");
      peer->persistent_keepalive = *s;
    } else if (key == "replace_allowed_ips") {
      auto b = ParseBool(value);
      if (!b) return bad(key, "must be true");
      if (*b) {
        peer->replace_allowed_ips = true;
        peer->allowed_ips.clear();
      }
    } else if (key == "allowed_ip") {
      auto p = ParsePrefix(value);
      if (!p) return bad(key, p.error().message());
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return bad(key, "only version 1 is supported");
    } else {
      return bad(key, "unknown peer key");
    }
  }
  return c;
}

std::string FormatGet(const DeviceStatus& st) {
  std::string s;
  if (st.private_key) s += "private_key=" + ToHex(*st.private_key) + "\n";
  if (st.listen_port != 0) s += fmt::format("listen_port={}\n", st.listen_port);
  if (st.fwmark != 0) s += fmt::format("fwmark={}\n", st.fwmark);
  for (const PeerStatus& p : st.peers) {
    s += "public_key=" + ToHex(*p.public_key) + "\n";
    s += "preshared_key=" + ToHex(*p.preshared_key) + "\n";
    s += "protocol_version=1\n";
    if (p.endpoint) s += "endpoint=" + p.endpoint->String() + "\n";
    const auto since = p.last_handshake.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    s += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", secs.count(), nsecs.count());
    s += fmt::format("tx_bytes={}\nrx_bytes={}\n", p.tx_bytes, p.rx_bytes);
    s += fmt::format("persistent_keepalive_interval={}\n", p.persistent_keepalive);
    for (const Prefix& pre : p.allowed_ips) s += "allowed_ip=" + pre.String() + "\n";
  }
  return s;
}

}  // namespace copse::wireguard
