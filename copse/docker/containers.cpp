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

model::Container shape(EngineContainer&& in) {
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

Result<std::vector<model::Container>> DecodeContainers(std::string_view body) {
  auto v = json::Parse(body, json::End::FirstValue);
  if (!v) return Fail(v.error());
  std::vector<EngineContainer> engine;
  // The records' own lenient reading, applied to the top-level array.
  if (auto r = json::detail::Read(*v, engine, ""); !r) return Fail(r.error());
  std::vector<model::Container> out;
  out.reserve(engine.size());
  for (EngineContainer& e : engine) out.push_back(shape(std::move(e)));
  std::sort(out.begin(), out.end(), [](const model::Container& a, const model::Container& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace copse::docker
