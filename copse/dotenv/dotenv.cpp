#include "copse/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace copse::dotenv {
namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

// Length of the white-space character starting at s[i] (0 when none):
// the ASCII ones, NEL, NBSP, and the Unicode space separators.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  switch (b(i)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return 1;
    case 0xC2: return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    case 0xE1: return (b(i + 1) == 0x9A && b(i + 2) == 0x80) ? 3 : 0;  // U+1680
    case 0xE2:
      if (b(i + 1) == 0x80) {
        const unsigned c = b(i + 2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (b(i + 1) == 0x81 && b(i + 2) == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3: return (b(i + 1) == 0x80 && b(i + 2) == 0x80) ? 3 : 0;  // U+3000
    default: return 0;
  }
}

// Whether a white-space character ends exactly at s[end).
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; n++) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

// Decodes \n \r \t \" \\ in one left-to-right pass; other escapes stay as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char r = 0;
      switch (s[i + 1]) {
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 't': r = '\t'; break;
        case '"': r = '"'; break;
        case '\\': r = '\\'; break;
      }
      if (r != 0) {
        out += r;
        i++;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void apply(std::string_view line) {
  auto e = parseLine(line);
  if (!e) return;
  if (std::getenv(e->key.c_str()) != nullptr) return;  // set, even to "", wins over the file
  // A key with "=" or a NUL cannot be set; like any failure to set, it is skipped.
  if (e->key.find('\0') != std::string::npos || e->value.find('\0') != std::string::npos) return;
  ::setenv(e->key.c_str(), e->value.c_str(), 0);
}

// Reads fd line by line, applying each line; a line over kMaxLine is an error.
Result<void> ReadLines(int fd) {
  std::string buf;
  buf.reserve(kInitialBuffer);
  std::string chunk(kInitialBuffer, '\0');
  size_t scan = 0;  // bytes of buf already known to hold no line feed
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t lf = buf.find('\n', scan);
      if (lf == std::string::npos) break;
      if (lf - start > kMaxLine) return Fail("line too long (more than 1048576 bytes)");
      std::string_view line(buf.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      apply(line);
      start = scan = lf + 1;
    }
    buf.erase(0, start);
    scan = buf.size();
    if (buf.size() > kMaxLine) return Fail("line too long (more than 1048576 bytes)");
  }
  if (!buf.empty()) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    apply(line);
  }
  return {};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string ArgPath(std::span<const std::string> args, std::string_view def) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    while (!a.empty() && a.front() == '-') a.remove_prefix(1);
    if (a == "env" && i + 1 < args.size()) return args[i + 1];
    if (a.substr(0, 4) == "env=") return std::string(a.substr(4));
  }
  return std::string(def);
}

Result<std::string> Load(std::span<const std::string> paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Fail(std::strerror(errno));
    }
    auto r = ReadLines(fd);
    ::close(fd);
    if (!r) return tl::unexpected(r.error());
    return path;
  }
  return std::string();
}

std::optional<Entry> parseLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.size() >= 7 && line.substr(0, 7) == "export ") line = TrimSpace(line.substr(7));
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimSpace(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string_view raw = TrimSpace(line.substr(eq + 1));
  const size_t n = raw.size();
  std::string value;
  if (n >= 2 && raw.front() == '"') {
    const size_t last = raw.rfind('"');
    value = last == 0 ? std::string(raw) : Unescape(raw.substr(1, last - 1));
  } else if (n >= 2 && raw.front() == '\'') {
    const size_t last = raw.rfind('\'');
    value = last == 0 ? std::string(raw) : std::string(raw.substr(1, last - 1));
  } else if (size_t c = raw.find(" #"); c != std::string_view::npos) {
    value = std::string(TrimSpace(raw.substr(0, c)));
  } else {
    value = std::string(raw);
  }
  return Entry{std::string(key), std::move(value)};
}

}  // namespace copse::dotenv
