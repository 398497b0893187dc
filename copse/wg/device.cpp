#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <optional>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "copse/base/addr.hpp"
#include "copse/base/packet.hpp"
// Until the runtime, the engine and the stack are all in the tree, the device
// builds without them and New reports that it cannot run.
#if __has_include("copse/base/blocking.hpp") && __has_include("copse/base/log.hpp") && \
    __has_include("copse/netstack/stack.hpp") && __has_include("copse/wireguard/tunnel.hpp")
#define COPSE_WG_ENGINE 1
#include "copse/base/blocking.hpp"
#include "copse/base/log.hpp"
#include "copse/netstack/stack.hpp"
#include "copse/wireguard/tunnel.hpp"
#else
#define COPSE_WG_ENGINE 0
namespace copse {
inline void LogLine(std::string_view) {}
inline asio::awaitable<Result<std::vector<AddrPort>>> ResolveHost(Context, std::string, uint16_t) {
  co_return Fail("name lookup unavailable in this build", ErrorKind::Unsupported);
}
}  // namespace copse
namespace copse::wireguard {
class Tunnel {
 public:
  static Result<std::shared_ptr<Tunnel>> Create(asio::any_io_executor, std::function<void(std::string_view)>) {
    return Fail("the WireGuard engine is not in this build", ErrorKind::Unsupported);
  }
  Result<void> IpcSet(std::string) { return Fail("unavailable"); }
  std::string IpcGet() { return {}; }
  Result<void> Up() { return Fail("unavailable"); }
  void Close() {}
  void SetInbound(PacketHandler) {}
  void SendPackets(std::span<Packet>) {}
  uint16_t ListenPort() const { return 0; }
};
}  // namespace copse::wireguard
namespace copse::netstack {
struct Core { struct Options { asio::ip::address local; std::size_t mtu; PacketHandler output; }; };
class Stack {
 public:
  static std::shared_ptr<Stack> Create(asio::any_io_executor, Core::Options) { return nullptr; }
  void Input(std::span<Packet>) {}
  void Close() {}
  Result<std::shared_ptr<StreamListener>> ListenTCP(uint16_t) { return Fail("unavailable"); }
  Result<std::shared_ptr<PacketConn>> ListenUDP(uint16_t) { return Fail("unavailable"); }
  Result<std::shared_ptr<DatagramConn>> DialUDP(AddrPort) { return Fail("unavailable"); }
  asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context, AddrPort) { co_return Fail("unavailable"); }
};
}  // namespace copse::netstack
#endif

namespace copse::wg {
namespace {

constexpr std::size_t kMtu = 1280;
constexpr const char* kKeepalive = "25";

Result<std::string> keyHex(const std::string& text) { return toHex(text); }

std::optional<std::string> hexToText(std::string_view hex) {
  auto t = fromHex(hex);
  if (!t) return std::nullopt;
  return *t;
}

// "host:port" or "[host]:port"; the port must be decimal 0..65535.
Result<std::pair<std::string, uint16_t>> splitEndpoint(std::string_view ep) {
  std::string_view host, port;
  if (!ep.empty() && ep.front() == '[') {
    auto close = ep.find(']');
    if (close == std::string_view::npos || close + 1 >= ep.size() || ep[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", ep), ErrorKind::Invalid);
    }
    host = ep.substr(1, close - 1);
    port = ep.substr(close + 2);
  } else {
    auto colon = ep.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("address {}: missing port in address", ep), ErrorKind::Invalid);
    }
    host = ep.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(fmt::format("address {}: too many colons in address", ep), ErrorKind::Invalid);
    }
    port = ep.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return Fail(fmt::format("address {}: invalid port", ep), ErrorKind::Invalid);
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

asio::awaitable<Result<std::vector<asio::ip::address>>> systemLookup(std::string host) {
  auto addrs = co_await ResolveHost(Context::Background(), host, 0);
  if (!addrs) co_return Fail(addrs.error());
  std::vector<asio::ip::address> out;
  for (const auto& a : *addrs) out.push_back(a.addr);
  co_return out;
}

// An address for the engine and the stack: a v4-mapped IPv6 address is the
// IPv4 address it carries.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// A connected datagram socket seen as a stream: each write is one datagram,
// each read returns one.
class DatagramStream final : public ByteStream {
 public:
  explicit DatagramStream(std::shared_ptr<DatagramConn> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await c_->Receive(buf);
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const uint8_t> buf) override {
    co_return co_await c_->Send(buf);
  }
  Result<void> CloseWrite() override { return Fail("datagram socket cannot half-close", ErrorKind::Unsupported); }
  void Close() override { c_->Close(); }
  void SetReadDeadline(std::optional<Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time>) override {}
  AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<DatagramConn> c_;
};

}  // namespace

asio::awaitable<Result<std::string>> resolve(LookupFunc lookup, std::string endpoint) {
  if (endpoint.empty()) co_return std::string();
  auto hp = splitEndpoint(endpoint);
  if (!hp) co_return Fail(hp.error());
  auto& [host, port] = *hp;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return AddrPort{unmapped(literal), port}.String();
  auto addrs = co_await lookup(host);
  if (!addrs) co_return Fail(addrs.error());
  if (addrs->empty()) co_return Fail(fmt::format("lookup {}: no such host", host), ErrorKind::NotFound);
  asio::ip::address pick = unmapped(addrs->front());
  for (const auto& a : *addrs) {
    if (unmapped(a).is_v4()) {
      pick = unmapped(a);
      break;
    }
  }
  co_return AddrPort{pick, port}.String();
}

// The device's lock is an awaitable one: SetPeers holds it across name
// lookups, which must never block an I/O thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(ex, 1) {}
  asio::awaitable<void> lock() { co_await ch_.async_send(asio::error_code{}, true, asio::use_awaitable); }
  void unlock() { ch_.try_receive([](asio::error_code, bool) {}); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch_;
};

class DeviceImpl {
 public:
  explicit DeviceImpl(asio::any_io_executor ex) : mu(ex) {}

  std::shared_ptr<wireguard::Tunnel> tun;  // null for a device built on test ops
  std::shared_ptr<netstack::Stack> net;
  DeviceOps ops;
  AsyncMutex mu;
  std::map<std::string, Peer> peers;  // guarded by mu; endpoints resolved
};

Device::~Device() = default;

Result<std::shared_ptr<Device>> Device::New(asio::any_io_executor ex, const std::string& private_key,
                                            const asio::ip::address& ip_in, int port) {
  auto hex = keyHex(private_key);
  if (!hex) return Fail(hex.error());
  const asio::ip::address ip = unmapped(ip_in);

  auto tun = wireguard::Tunnel::Create(ex, [](std::string_view line) {
    LogLine(fmt::format("wireguard: {}", line));
  });
  if (!tun) return Fail(tun.error());
  std::shared_ptr<wireguard::Tunnel> t = *tun;
  std::weak_ptr<wireguard::Tunnel> weak_tun = t;
  auto net = netstack::Stack::Create(
      ex, netstack::Core::Options{ip, kMtu, [weak_tun](std::span<Packet> pkts) {
                                    if (auto t = weak_tun.lock()) t->SendPackets(pkts);
                                  }});
  if (!net) {
    t->Close();
    return Fail("create the tunnel stack");
  }
  std::weak_ptr<netstack::Stack> weak_net = net;
  t->SetInbound([weak_net](std::span<Packet> pkts) {
    if (auto n = weak_net.lock()) n->Input(pkts);
  });

  auto closeAll = [&] {
    t->Close();
    net->Close();
  };
  std::string conf = "private_key=" + *hex + "\n";
  if (port > 0) conf += fmt::format("listen_port={}\n", port);
  if (auto r = t->IpcSet(conf); !r) {
    closeAll();
    return Fail(Error::Wrap("configure wireguard", r.error()));
  }
  if (auto r = t->Up(); !r) {
    closeAll();
    return Fail(r.error());
  }

  auto impl = std::make_shared<DeviceImpl>(ex);
  impl->tun = t;
  impl->net = net;
  impl->ops.set = [t](std::string text) { return t->IpcSet(std::move(text)); };
  impl->ops.get = [t]() -> Result<std::string> { return t->IpcGet(); };
  impl->ops.lookup = systemLookup;
  std::shared_ptr<Device> d(new Device());
  d->impl_ = std::move(impl);
  d->ip_ = ip;
  return d;
}

std::shared_ptr<Device> Device::NewWithOps(asio::any_io_executor ex, const asio::ip::address& ip,
                                           DeviceOps ops) {
  auto impl = std::make_shared<DeviceImpl>(ex);
  if (!ops.lookup) ops.lookup = systemLookup;
  impl->ops = std::move(ops);
  std::shared_ptr<Device> d(new Device());
  d->impl_ = std::move(impl);
  d->ip_ = ip;
  return d;
}

asio::awaitable<Result<void>> Device::SetPeers(std::vector<Peer> list) {
  // Keep the impl alive across the waits even if the device is dropped.
  std::shared_ptr<DeviceImpl> impl = impl_;
  co_await impl->mu.lock();
  struct Unlock {
    DeviceImpl* i;
    ~Unlock() { i->mu.unlock(); }
  } unlock{impl.get()};

  std::vector<std::string> problems;
  std::map<std::string, Peer> wanted;
  for (const auto& p : list) {
    // A peer we cannot use is kept as it was applied, if it was, and reported.
    auto keepExisting = [&] {
      if (auto it = impl->peers.find(p.PublicKey); it != impl->peers.end()) wanted[p.PublicKey] = it->second;
    };
    asio::error_code ec;
    asio::ip::make_address(p.AllowedIP, ec);
    if (ec) {
      problems.push_back(fmt::format("{}: not an IP address", p.AllowedIP));
      keepExisting();
      continue;
    }
    auto ep = co_await resolve(impl->ops.lookup, p.Endpoint);
    if (!ep) {
      problems.push_back(fmt::format("{}: {}", p.Endpoint, ep.error().message()));
      keepExisting();
      continue;
    }
    Peer r = p;
    r.Endpoint = *ep;
    wanted[p.PublicKey] = std::move(r);
  }

  std::string text;
  for (const auto& [key, _] : impl->peers) {
    if (wanted.count(key)) continue;
    auto hex = keyHex(key);
    if (!hex) continue;  // never given to the device
    text += "public_key=" + *hex + "\nremove=true\n";
  }
  for (const auto& [key, peer] : wanted) {  // std::map: ascending byte order
    auto old = impl->peers.find(key);
    if (old != impl->peers.end() && old->second.sig() == peer.sig()) continue;
    auto hex = keyHex(key);
    if (!hex) continue;
    // One address per peer: /32 for IPv4, /128 for IPv6 (a /32 of an IPv6
    // address would claim a huge range and fight other IPv6 edges over it).
    auto ip = unmapped(asio::ip::make_address(peer.AllowedIP));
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

std::map<std::string, SystemTime> Device::Handshakes() {
  std::map<std::string, SystemTime> out;
  auto text = impl_->ops.get();
  if (!text) return out;
  std::string_view rest = *text;
  std::optional<std::string> current;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "public_key") {
      current = hexToText(value);
    } else if (key == "last_handshake_time_sec") {
      int64_t sec = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), sec);
      if (ec == std::errc() && p == value.data() + value.size() && sec > 0 && current) {
        out[*current] = SystemTime(std::chrono::seconds(sec));
      }
    }
  }
  return out;
}

Result<std::shared_ptr<StreamListener>> Device::ListenTCP(uint16_t port) {
  if (!impl_->net) return Fail("device has no stack", ErrorKind::Unsupported);
  return impl_->net->ListenTCP(port);
}

Result<std::shared_ptr<PacketConn>> Device::ListenUDP(uint16_t port) {
  if (!impl_->net) return Fail("device has no stack", ErrorKind::Unsupported);
  return impl_->net->ListenUDP(port);
}

Result<std::shared_ptr<DatagramConn>> Device::DialUDP(std::string address) {
  if (!impl_->net) return Fail("device has no stack", ErrorKind::Unsupported);
  auto hp = splitEndpoint(address);
  if (!hp) return Fail(Error::Wrap("dial udp " + address, hp.error()));
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) return Fail(fmt::format("dial udp {}: host is not an IP address", address), ErrorKind::Invalid);
  return impl_->net->DialUDP(AddrPort{unmapped(ip), hp->second});
}

asio::awaitable<Result<std::shared_ptr<ByteStream>>> Device::DialContext(Context ctx, std::string network,
                                                                         std::string address) {
  if (!impl_->net) co_return Fail("device has no stack", ErrorKind::Unsupported);
  if (network == "udp") {
    auto c = DialUDP(address);
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<DatagramStream>(std::move(*c));
  }
  if (network != "tcp") co_return Fail(fmt::format("dial {}: unknown network", network), ErrorKind::Unsupported);
  auto hp = splitEndpoint(address);
  if (!hp) co_return Fail(Error::Wrap("dial tcp " + address, hp.error()));
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) co_return Fail(fmt::format("dial tcp {}: host is not an IP address", address), ErrorKind::Invalid);
  co_return co_await impl_->net->DialTCP(std::move(ctx), AddrPort{unmapped(ip), hp->second});
}

Result<void> Device::Configure(std::string text) { return impl_->ops.set(std::move(text)); }

uint16_t Device::ListenPort() const { return impl_->tun ? impl_->tun->ListenPort() : 0; }

void Device::Close() {
  if (impl_->tun) impl_->tun->Close();
  if (impl_->net) impl_->net->Close();
}

}  // namespace copse::wg
