// What a release server sends before anything is checked: the latest-release
// answer (and the tag's version inside it) and the SHA256SUMS list. Nothing
// may crash; a decoded release's tag and a found checksum obey their rules.
#include <cstdint>
#include <string_view>

#include "copse/selfupdate/selfupdate.hpp"

using namespace copse::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rel = DecodeRelease(text)) {
    if (auto v = parseVersion(rel->Tag)) {
      // A release version has no suffix and starts with its "v".
      if (rel->Tag.front() != 'v' || rel->Tag.find_first_of("-+") != std::string::npos) __builtin_trap();
    }
    for (const auto& a : rel->Assets) (void)ExpectedChecksum(text, a.Name);
  }
  (void)parseVersion(text);
  // The list names an asset taken from the input's first line.
  const std::string_view asset = text.substr(0, text.find('\n'));
  if (auto sum = ExpectedChecksum(text, asset)) {
    for (char c : *sum) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // always lower case
    }
    if (sum->empty()) __builtin_trap();
  }
  return 0;
}
