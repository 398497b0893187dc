// Unpacking a release archive: any bytes either fail cleanly or give a
// program of at most the program limit.
#include <cstdint>
#include <string_view>

#include "copse/selfupdate/selfupdate.hpp"

using namespace copse::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = extract(std::string_view(reinterpret_cast<const char*>(data), size), "tamarin");
  if (r && r->size() > kMaxProgram) __builtin_trap();
  return 0;
}
