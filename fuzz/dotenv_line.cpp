// The settings file, line by line as Load reads it: no line crashes the
// reader, and an entry always has a key with nothing around it to trim.
#include <cstdint>
#include <string_view>

#include "copse/base/text.hpp"
#include "copse/dotenv/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto e = copse::dotenv::parseLine(line)) {
      if (e->key.empty() || copse::TrimUnicodeSpace(e->key) != e->key) __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
