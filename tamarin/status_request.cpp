#include "tamarin/status_request.hpp"

namespace tamarin::status {

namespace {

// RFC 9110 tchar.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The next line without its line end; rest moves past it.
std::string_view NextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

copse::Error Bad(std::string_view what) { return copse::Error(std::string(what), copse::ErrorKind::Invalid); }

}  // namespace

std::size_t HeadEnd(std::string_view buf) {
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

copse::Result<RequestHead> ParseHead(std::string_view head) {
  std::string_view rest = head;
  std::string_view line = NextLine(rest);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return tl::unexpected(Bad("malformed request line"));
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return tl::unexpected(Bad("malformed method"));
  // The absolute form (what a proxy is sent) names the same resource: a
  // server must take it, so the scheme and authority are dropped.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); i++) {
      same = same && (target[i] | 0x20) == scheme[i];
    }
    if (!same) continue;
    auto slash = target.find_first_of("/?", scheme.size());
    if (slash == scheme.size()) return tl::unexpected(Bad("malformed target"));
    target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view("/") : target.substr(slash);
    break;
  }
  if (target.empty() || target[0] != '/') return tl::unexpected(Bad("malformed target"));
  for (unsigned char c : target) {
    if (c <= ' ' || c >= 0x7f) return tl::unexpected(Bad("malformed target"));
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return tl::unexpected(Bad("malformed version"));
  }
  if (version[5] != '1') return tl::unexpected(copse::Error("HTTP version not supported", copse::ErrorKind::Unsupported));

  for (;;) {
    if (rest.empty()) return tl::unexpected(Bad("head without its empty line"));
    line = NextLine(rest);
    if (line.empty()) break;
    auto colon = line.find(':');
    // A folded line (leading space) or a space before the colon is refused:
    // peers disagree on what they mean.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return tl::unexpected(Bad("malformed header line"));
    }
    for (unsigned char c : line.substr(colon + 1)) {
      if ((c < ' ' && c != '\t') || c == 0x7f) return tl::unexpected(Bad("malformed header value"));
    }
  }
  if (!rest.empty()) return tl::unexpected(Bad("bytes after the head"));

  RequestHead out;
  out.method = std::string(method);
  out.path = std::string(target.substr(0, target.find('?')));
  return out;
}

}  // namespace tamarin::status
