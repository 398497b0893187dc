#include "discover/config.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "copse/base/quote.hpp"
#include "copse/net/addr.hpp"

namespace discover {

const std::vector<int> defaultPorts = {22,   80,   443,  445,  1883, 3000, 3306, 5000, 5432, 6379,
                                       8000, 8080, 8096, 8123, 8443, 8888, 9000, 9090, 32400};

const std::map<int, std::string> portServices = {
    {21, "ftp"},     {22, "ssh"},   {25, "smtp"},  {80, "http"},    {110, "pop3"},  {143, "imap"},
    {443, "https"},  {445, "smb"},  {587, "smtp"}, {1883, "mqtt"},  {3306, "mysql"}, {3389, "rdp"},
    {5432, "postgres"}, {5900, "vnc"}, {6379, "redis"}, {8080, "http"}, {8443, "https"}, {27017, "mongodb"},
};

namespace {

std::vector<std::string_view> Split(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(seps, i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool InRange(const asio::ip::address& a, std::string_view net, int bits) {
  const auto n = asio::ip::make_address(std::string(net));
  if (a.is_v4() != n.is_v4()) return false;
  return Masked({a, bits}).addr == n;
}

bool IsPrivate(const asio::ip::address& raw) {
  const auto a = copse::Unmapped(raw);  // IPv4-mapped IPv6 is judged by its IPv4 value
  if (a.is_v4()) {
    return InRange(a, "10.0.0.0", 8) || InRange(a, "172.16.0.0", 12) || InRange(a, "192.168.0.0", 16) ||
           InRange(a, "127.0.0.0", 8) || InRange(a, "169.254.0.0", 16);
  }
  return InRange(a, "fc00::", 7) || a == asio::ip::make_address("::1") || InRange(a, "fe80::", 10);
}

bool ParseInt(std::string_view s, int64_t& out) {
  // An optional sign, then digits.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && s.size() > 1 && s[1] == '-')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string Prefix::String() const { return fmt::format("{}/{}", addr.to_string(), bits); }

copse::Result<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return copse::Fail("no '/'", copse::ErrorKind::Invalid);
  const std::string addr_text(text.substr(0, slash));
  if (addr_text.find('%') != std::string::npos) {
    return copse::Fail("IPv6 zones cannot be present in a prefix", copse::ErrorKind::Invalid);
  }
  asio::error_code ec;
  const auto addr = asio::ip::make_address(addr_text, ec);
  if (ec) return copse::Fail(fmt::format("bad address \"{}\"", addr_text), copse::ErrorKind::Invalid);
  const std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  const int width = addr.is_v4() ? 32 : 128;
  // Digits only, without a sign or a leading zero.
  const bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                      std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      !(bits_text.size() > 1 && bits_text[0] == '0');
  if (digits) std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!digits || bits < 0 || bits > width) {
    return copse::Fail(fmt::format("bad bits after slash: \"{}\"", bits_text), copse::ErrorKind::Invalid);
  }
  return Prefix{addr, bits};
}

Prefix Masked(const Prefix& p) {
  auto clear = [&](auto bytes) {
    const int width = static_cast<int>(bytes.size()) * 8;
    for (int i = p.bits; i < width; i++) bytes[i / 8] &= static_cast<unsigned char>(~(0x80u >> (i % 8)));
    return bytes;
  };
  if (p.addr.is_v4()) return {asio::ip::address_v4(clear(p.addr.to_v4().to_bytes())), p.bits};
  return {asio::ip::address_v6(clear(p.addr.to_v6().to_bytes())), p.bits};
}

copse::Result<void> checkSubnet(const Prefix& p) {
  if (!IsPrivate(p.addr)) {
    return copse::Fail(
        fmt::format("subnet {} is not a private range; only private networks are scanned", p.String()),
        copse::ErrorKind::Invalid);
  }
  const int width = p.addr.is_v4() ? 32 : 128;
  if (width - p.bits > 10) {
    return copse::Fail(
        fmt::format("subnet {} is too large (at most {} addresses, a /{} for IPv4)", p.String(), 1024, 22),
        copse::ErrorKind::Invalid);
  }
  return {};
}

copse::Result<void> CheckSubnets(const Config& c) {
  for (const auto& p : c.Subnets) {
    if (auto r = checkSubnet(p); !r) return r;
  }
  return {};
}

copse::Result<std::vector<Prefix>> ParseSubnets(std::string_view text) {
  std::vector<Prefix> out;
  for (auto piece : Split(text, ", ;")) {
    auto p = ParsePrefix(piece);
    if (!p) {
      return copse::Fail(fmt::format("bad subnet {}: {}", copse::Quote(piece), p.error().message()),
                         copse::ErrorKind::Invalid);
    }
    const Prefix m = Masked(*p);
    if (auto r = checkSubnet(m); !r) return tl::unexpected(r.error());
    out.push_back(m);
  }
  return out;
}

copse::Result<std::vector<int>> ParsePorts(std::string_view text) {
  std::set<int> ports;
  for (auto piece : Split(text, ", ")) {
    std::string_view lo_text = piece, hi_text = piece;
    if (size_t dash = piece.find('-', 1); dash != std::string_view::npos) {
      lo_text = piece.substr(0, dash);
      hi_text = piece.substr(dash + 1);
    }
    int64_t lo = 0, hi = 0;
    if (!ParseInt(lo_text, lo) || !ParseInt(hi_text, hi) || lo < 1 || hi > 65535 || hi < lo || hi - lo > 1000) {
      return copse::Fail(fmt::format("bad port or range {}", copse::Quote(piece)), copse::ErrorKind::Invalid);
    }
    for (int64_t p = lo; p <= hi; p++) ports.insert(static_cast<int>(p));
  }
  return std::vector<int>(ports.begin(), ports.end());
}

}  // namespace discover

namespace discover {

copse::Result<Config> FromFlags(bool discover, std::string_view subnets, std::string_view ports, double rate) {
  Config c;
  c.Local = discover || !subnets.empty();
  c.Rate = rate;
  auto sn = ParseSubnets(subnets);
  if (!sn) return copse::Fail(copse::Error::Wrap("-discover-subnets", sn.error()));
  c.Subnets = std::move(*sn);
  auto pt = ParsePorts(ports);
  if (!pt) return copse::Fail(copse::Error::Wrap("-discover-ports", pt.error()));
  c.Ports = std::move(*pt);
  return c;
}

}  // namespace discover
