// DOCKER_HOST read, and the TCP endpoints reached; the platform's own
// endpoints (a Unix socket, a named pipe) are the platform's file's
// (endpoint_linux.cpp).
#include "copse/docker/endpoint.hpp"

#include <fmt/format.h>

#include "copse/base/json.hpp"

namespace copse::docker {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> "A"; an error names a bad escape. In a host, an escape may only
// stand for "%" itself or a byte of a non-ASCII name, so no escape smuggles
// a ":" or a control character into the address.
Result<std::string> Unescape(std::string_view s, bool in_host) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (in_host && hi < 8 && s.substr(i, 3) != "%25")) {
      return Fail(fmt::format("invalid URL escape {:?}", s.substr(i, 3)), ErrorKind::Invalid);
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Result<void> CheckHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host", ErrorKind::Invalid);
    const auto port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail(fmt::format("invalid port {:?} after host", port), ErrorKind::Invalid);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail(fmt::format("invalid port {:?} after host", port), ErrorKind::Invalid);
  }
  return {};
}

Result<HostURL> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL", ErrorKind::Invalid);
  }
  HostURL u;
  std::string_view rest = raw;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme", ErrorKind::Invalid);
      u.scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (u.scheme.empty()) {
    // A relative reference: its first segment must not look like a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon", ErrorKind::Invalid);
    }
  }
  if (!u.scheme.empty() && !rest.starts_with('/')) return u;  // opaque ("unix:x"): no host, no path
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto r = CheckHost(authority); !r) return Fail(r.error());
    auto host = Unescape(authority, true);
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<HostURL> ParseHostURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return Fail(fmt::format("parse {:?}: {}", raw, u.error().message()), ErrorKind::Invalid);
  return u;
}

Result<HttpClientOptions> dialer(std::string_view host) {
  auto u = ParseHostURL(host);
  if (!u) return Fail(u.error());
  HttpClientOptions o;
  if (json::EqualFold(u->scheme, "tcp") || json::EqualFold(u->scheme, "http")) {
    // The address as written; checked here, since the client would otherwise
    // fall back to the request's own host or port.
    const std::string& a = u->host;
    const auto colon = a.rfind(':');
    const auto bracket = a.rfind(']');
    if (colon == std::string::npos || colon + 1 == a.size() || (bracket != std::string::npos && colon < bracket)) {
      return Fail(fmt::format("connect to DOCKER_HOST {:?}: address {:?}: missing port in address", host, a),
                  ErrorKind::Invalid);
    }
    if (!a.starts_with('[') && a.find(':') != colon) {
      return Fail(fmt::format("connect to DOCKER_HOST {:?}: address {:?}: too many colons in address", host, a),
                  ErrorKind::Invalid);
    }
    // No host means this machine, as for the engine's own clients.
    o.connect_to = colon == 0 ? "localhost" + a : a;
    return o;
  }
  if (json::EqualFold(u->scheme, "unix") || json::EqualFold(u->scheme, "npipe")) return LocalDialer(host, *u);
  return Fail(fmt::format("unsupported DOCKER_HOST {:?}", host), ErrorKind::Unsupported);
}

}  // namespace copse::docker
