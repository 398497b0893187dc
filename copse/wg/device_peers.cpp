// The device's peer logic: SetPeers' difference, Handshakes' reading, and
// endpoint resolution. It knows the engine only through DeviceOps.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "copse/net/addr.hpp"
#include "copse/net/resolve.hpp"
#include "copse/wg/device_impl.hpp"
#include "copse/wg/keys.hpp"

namespace copse::wg {
namespace {

constexpr const char* kKeepalive = "25";


std::optional<std::string> HexToText(std::string_view hex) {
  auto t = FromHex(hex);
  if (!t) return std::nullopt;
  return *t;
}


}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> SystemLookup(std::string host) {
  auto addrs = co_await ResolveHost(Context::Background(), host, 0);
  if (!addrs) co_return Fail(addrs.error());
  std::vector<asio::ip::address> out;
  for (const auto& a : *addrs) out.push_back(a.addr);
  co_return out;
}


asio::awaitable<Result<std::string>> resolve(LookupFunc lookup, std::string endpoint) {
  if (endpoint.empty()) co_return std::string();
  auto hp = ParseHostPort(endpoint);
  if (!hp) co_return Fail(hp.error());
  auto& [host, port] = *hp;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return AddrPort{Unmapped(literal), port}.String();
  auto addrs = co_await lookup(host);
  if (!addrs) co_return Fail(addrs.error());
  if (addrs->empty()) co_return Fail(fmt::format("lookup {}: no such host", host), ErrorKind::NotFound);
  asio::ip::address pick = Unmapped(addrs->front());
  for (const auto& a : *addrs) {
    if (Unmapped(a).is_v4()) {
      pick = Unmapped(a);
      break;
    }
  }
  co_return AddrPort{pick, port}.String();
}

Device::~Device() = default;

std::shared_ptr<Device> Device::NewWithOps(asio::any_io_executor ex, const asio::ip::address& ip,
                                           DeviceOps ops) {
  auto impl = std::make_shared<DeviceImpl>(ex);
  if (!ops.lookup) ops.lookup = SystemLookup;
  impl->ops = std::move(ops);
  std::shared_ptr<Device> d(new Device());
  d->impl_ = std::move(impl);
  d->ip_ = ip;
  return d;
}

asio::awaitable<Result<void>> Device::SetPeers(std::vector<Peer> list) {
  // Keep the impl alive across the waits even if the device is dropped.
  std::shared_ptr<DeviceImpl> impl = impl_;
  auto lock = co_await impl->mu.Lock();

  std::vector<std::string> problems;
  std::map<std::string, Peer> wanted;
  for (const auto& p : list) {
    // A peer we cannot use is kept as it was applied, if it was, and reported.
    auto keep_existing = [&] {
      if (auto it = impl->peers.find(p.PublicKey); it != impl->peers.end()) wanted[p.PublicKey] = it->second;
    };
    // A key the device cannot take would leave the edge out silently.
    if (!toHex(p.PublicKey)) {
      problems.push_back("public key: not a valid key");
      continue;
    }
    asio::error_code ec;
    asio::ip::make_address(p.AllowedIP, ec);
    if (ec) {
      problems.push_back(fmt::format("{}: not an IP address", p.AllowedIP));
      keep_existing();
      continue;
    }
    auto ep = co_await resolve(impl->ops.lookup, p.Endpoint);
    if (!ep) {
      problems.push_back(fmt::format("{}: {}", p.Endpoint, ep.error().message()));
      keep_existing();
      continue;
    }
    Peer r = p;
    r.Endpoint = *ep;
    wanted[p.PublicKey] = std::move(r);
  }

  std::string text;
  // Every key below converts: the loop above let in no other.
  for (const auto& [key, _] : impl->peers) {
    if (!wanted.count(key)) text += "public_key=" + *toHex(key) + "\nremove=true\n";
  }
  for (const auto& [key, peer] : wanted) {  // std::map: ascending byte order
    auto old = impl->peers.find(key);
    if (old != impl->peers.end() && old->second.Sig() == peer.Sig()) continue;
    auto hex = toHex(key);
    // One address per peer: /32 for IPv4, /128 for IPv6 (a /32 of an IPv6
    // address would claim a huge range and fight other IPv6 edges over it).
    auto ip = Unmapped(asio::ip::make_address(peer.AllowedIP));
    text += "public_key=" + *hex + "\nreplace_allowed_ips=true\n";
    text += fmt::format("allowed_ip={}/{}\n", ip.to_string(), ip.is_v4() ? 32 : 128);
    if (!peer.Endpoint.empty()) {
      text += "endpoint=" + peer.Endpoint + "\n";
      text += std::string("persistent_keepalive_interval=") + kKeepalive + "\n";
    }
  }

  if (!text.empty()) {
    if (auto r = impl->ops.set(std::move(text)); !r) co_return Fail(r.error());
  }
  impl->peers = std::move(wanted);

  if (!problems.empty()) {
    std::string msg;
    for (const auto& m : problems) {
      if (!msg.empty()) msg += "; ";
      msg += m;
    }
    co_return Fail(msg, ErrorKind::NotFound);
  }
  co_return Result<void>{};
}

std::map<std::string, Device::PeerCounters> Device::PeerStats() {
  std::map<std::string, PeerCounters> out;
  auto text = impl_->ops.get();
  if (!text) return out;
  std::string_view rest = *text;
  PeerCounters* current = nullptr;
  auto number = [](std::string_view value, int64_t& n) {
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && p == value.data() + value.size() && n > 0;
  };
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    int64_t n = 0;
    if (key == "public_key") {
      auto text_key = HexToText(value);
      current = text_key ? &out[*text_key] : nullptr;
    } else if (current == nullptr || !number(value, n)) {
      continue;
    } else if (key == "last_handshake_time_sec") {
      current->handshake = SystemTime(std::chrono::seconds(n));
    } else if (key == "rx_bytes") {
      current->rx_bytes = static_cast<uint64_t>(n);
    } else if (key == "tx_bytes") {
      current->tx_bytes = static_cast<uint64_t>(n);
    }
  }
  return out;
}

std::map<std::string, SystemTime> Device::Handshakes() {
  std::map<std::string, SystemTime> out;
  for (const auto& [key, peer] : PeerStats()) {
    if (peer.handshake != SystemTime{}) out[key] = peer.handshake;
  }
  return out;
}

Result<void> Device::Configure(std::string text) { return impl_->ops.set(std::move(text)); }

}  // namespace copse::wg
