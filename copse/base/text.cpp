#include "copse/base/text.hpp"

namespace copse {

namespace {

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

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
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

}  // namespace copse
