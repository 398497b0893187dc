// The "set" parser and its application: any text either fails cleanly and
// changes nothing, or applies and leaves a state that "get" can print.
#include <cstdint>
#include <string_view>

#include "copse/wireguard/engine.hpp"

using namespace copse;
using namespace copse::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Engine engine;
  EngineOutput out;
  const Time now = Time{} + std::chrono::hours(1);
  engine.Up(now, out);
  const std::string before = engine.Get(now);
  auto r = engine.Set(text, now, out);
  const std::string after = engine.Get(now);
  if (!r && after != before) __builtin_trap();  // a refused text must change nothing
  // What get prints as the device's key and peers parses again.
  std::string back;
  for (std::size_t pos = 0; pos < after.size();) {
    const auto nl = after.find('\n', pos);
    const std::string_view line(after.data() + pos, nl - pos);
    if (line.starts_with("private_key=") || line.starts_with("public_key=") ||
        line.starts_with("preshared_key=") || line.starts_with("allowed_ip=") || line.starts_with("endpoint=") ||
        line.starts_with("persistent_keepalive_interval=")) {
      back.append(line).push_back('\n');
    }
    pos = nl + 1;
  }
  if (!ParseSet(back)) __builtin_trap();
  return 0;
}
