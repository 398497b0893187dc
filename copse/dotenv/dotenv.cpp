#include "copse/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "copse/base/text.hpp"

namespace copse::dotenv {
namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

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
  line = TrimUnicodeSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.size() >= 7 && line.substr(0, 7) == "export ") line = TrimUnicodeSpace(line.substr(7));
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimUnicodeSpace(line.substr(0, eq));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string_view raw = TrimUnicodeSpace(line.substr(eq + 1));
  const size_t n = raw.size();
  std::string value;
  if (n >= 2 && raw.front() == '"') {
    const size_t last = raw.rfind('"');
    value = last == 0 ? std::string(raw) : Unescape(raw.substr(1, last - 1));
  } else if (n >= 2 && raw.front() == '\'') {
    const size_t last = raw.rfind('\'');
    value = last == 0 ? std::string(raw) : std::string(raw.substr(1, last - 1));
  } else if (size_t c = raw.find(" #"); c != std::string_view::npos) {
    value = std::string(TrimUnicodeSpace(raw.substr(0, c)));
  } else {
    value = std::string(raw);
  }
  return Entry{std::string(key), std::move(value)};
}

}  // namespace copse::dotenv
