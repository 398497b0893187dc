#include "copse/docker/containers.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "copse/base/json.hpp"

namespace copse::docker {
namespace {

using json::F;

// The parts of the engine's answer that are read; every other key is ignored.
struct EnginePort {
  int64_t PrivatePort = 0;
  int64_t PublicPort = 0;  // 0 when not published
  std::string Type;
  static constexpr auto JsonFields() {
    return std::tuple{F("PrivatePort", &EnginePort::PrivatePort), F("PublicPort", &EnginePort::PublicPort),
                      F("Type", &EnginePort::Type)};
  }
};

struct EngineNetwork {
  std::string IPAddress;
  static constexpr auto JsonFields() { return std::tuple{F("IPAddress", &EngineNetwork::IPAddress)}; }
};

struct EngineNetworkSettings {
  std::map<std::string, EngineNetwork> Networks;
  static constexpr auto JsonFields() { return std::tuple{F("Networks", &EngineNetworkSettings::Networks)}; }
};

struct EngineContainer {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
  std::vector<EnginePort> Ports;
  EngineNetworkSettings NetworkSettings;
  static constexpr auto JsonFields() {
    return std::tuple{F("Id", &EngineContainer::Id),       F("Names", &EngineContainer::Names),
                      F("Image", &EngineContainer::Image), F("State", &EngineContainer::State),
                      F("Ports", &EngineContainer::Ports), F("NetworkSettings", &EngineContainer::NetworkSettings)};
  }
};

constexpr std::size_t kShortIDLength = 12;

model::Container Shape(EngineContainer&& in) {
  model::Container c;
  c.ID = in.Id.substr(0, kShortIDLength);
  if (!in.Names.empty()) {
    std::string_view name = in.Names.front();
    if (name.starts_with('/')) name.remove_prefix(1);
    c.Name = name;
  }
  c.Image = std::move(in.Image);
  c.State = std::move(in.State);
  c.Ports.emplace();
  std::set<std::tuple<int64_t, int64_t, std::string_view>> seen;
  for (const EnginePort& p : in.Ports) {
    if (!seen.emplace(p.PrivatePort, p.PublicPort, p.Type).second) continue;
    c.Ports->push_back({.Private = p.PrivatePort, .Public = p.PublicPort, .Type = p.Type});
  }
  c.Networks.emplace();
  for (auto& [name, net] : in.NetworkSettings.Networks) {
    if (!net.IPAddress.empty()) c.Networks->emplace(name, std::move(net.IPAddress));
  }
  return c;
}

}  // namespace

Result<std::vector<model::Container>> DecodeContainers(std::string_view body, const Context& ctx) {
  auto v = json::Parse(body, json::End::FirstValue);
  if (!v) return Fail(v.error());
  if (!v->is_array()) {
    // The records' own lenient reading, for its error on anything but a list.
    std::vector<EngineContainer> none;
    if (auto r = json::detail::Read(*v, none, ""); !r) return Fail(r.error());
  }
  // One engine record at a time, so the answer is not held twice over.
  std::vector<model::Container> out;
  out.reserve(v->size());
  for (const json::Value& e : *v) {
    if (out.size() % 1024 == 0 && ctx.Done()) return Fail(ctx.Err());
    EngineContainer one;
    if (!e.is_null()) {
      if (auto r = json::detail::Read(e, one, ""); !r) return Fail(r.error());
    }
    out.push_back(Shape(std::move(one)));
  }
  std::sort(out.begin(), out.end(), [](const model::Container& a, const model::Container& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace copse::docker
