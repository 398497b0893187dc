// The engine's container list: any body either fails cleanly or gives
// records that keep the listing's promises, and that the report can encode.
#include <cstdint>
#include <set>
#include <string_view>
#include <tuple>

#include "copse/base/json.hpp"
#include "copse/docker/containers.hpp"

using namespace copse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = docker::DecodeContainers(body);
  if (!list) return 0;
  const model::Container* previous = nullptr;
  for (const auto& c : *list) {
    if (c.ID.size() > 12) __builtin_trap();
    if (!c.Ports || !c.Networks) __builtin_trap();  // present, even when empty
    if (previous && c.Name < previous->Name) __builtin_trap();
    std::set<std::tuple<int64_t, int64_t, std::string>> seen;
    for (const auto& p : *c.Ports) {
      if (!seen.emplace(p.Private, p.Public, p.Type).second) __builtin_trap();
    }
    for (const auto& [name, addr] : *c.Networks) {
      if (addr.empty()) __builtin_trap();
    }
    previous = &c;
    auto back = json::Parse(json::Encode(c), json::End::OnlyWhitespace);
    if (!back) __builtin_trap();
  }
  return 0;
}
