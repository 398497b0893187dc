// Small text helpers every module needs: blanks trimmed, and text seen as
// the bytes a stream or a cipher takes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace copse {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either
// end: the blanks of the network's text protocols. Inline, so the parsers
// that are fuzzed alone need no library for it.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// The same for Unicode white space over UTF-8 (the ASCII blanks, NEL, NBSP
// and the space separators), as files people edit may hold.
std::string_view TrimUnicodeSpace(std::string_view s);

// The text's bytes, without a copy.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace copse
