// The device's binding to the WireGuard engine and the TCP/IP stack.
#include <fmt/format.h>

#include "copse/base/log.hpp"
#include "copse/base/packet.hpp"
#include "copse/net/addr.hpp"
#include "copse/netstack/stack.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/device_impl.hpp"
#include "copse/wg/keys.hpp"
#include "copse/wireguard/interface.hpp"

namespace copse::wg {
namespace {

constexpr std::size_t kMtu = 1280;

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


Result<std::shared_ptr<Device>> Device::New(asio::any_io_executor ex, const std::string& private_key,
                                            const asio::ip::address& ip_in, int port) {
  auto hex = toHex(private_key);
  if (!hex) return Fail(hex.error());
  const asio::ip::address ip = Unmapped(ip_in);

  auto iface = wireguard::Interface::Create(ex, [](std::string_view line) {
    LogLine(fmt::format("wireguard: {}", line));
  });
  if (!iface) return Fail(iface.error());
  std::shared_ptr<wireguard::Interface> t = *iface;
  std::weak_ptr<wireguard::Interface> weak_iface = t;
  // BBR: a site's uplink (Wi-Fi, LTE, a busy line) loses packets as a
  // matter of course, and a loss-based sender takes each for congestion.
  netstack::Core::Options opts{ip, kMtu, [weak_iface](std::span<Packet> pkts) {
                                  if (auto t = weak_iface.lock()) t->SendPackets(pkts);
                                }};
  opts.tcp.congestion_control = netstack::CcAlgorithm::Bbr;
  auto net = netstack::Stack::Create(ex, std::move(opts));
  if (!net) {
    t->Close();
    return Fail("create the tunnel stack");
  }
  std::weak_ptr<netstack::Stack> weak_net = net;
  t->SetInbound([weak_net](std::span<Packet> pkts) {
    if (auto n = weak_net.lock()) n->Input(pkts);
  });

  auto close_all = [&] {
    t->Close();
    net->Close();
  };
  std::string conf = "private_key=" + *hex + "\n";
  if (port > 0) conf += fmt::format("listen_port={}\n", port);
  if (auto r = t->IpcSet(conf); !r) {
    close_all();
    return Fail(Error::Wrap("configure wireguard", r.error()));
  }
  if (auto r = t->Up(); !r) {
    close_all();
    return Fail(r.error());
  }

  auto impl = std::make_shared<DeviceImpl>(ex);
  impl->iface = t;
  impl->net = net;
  impl->ops.set = [t](std::string text) { return t->IpcSet(std::move(text)); };
  impl->ops.get = [t]() -> Result<std::string> { return t->IpcGet(); };
  impl->ops.lookup = SystemLookup;
  std::shared_ptr<Device> d(new Device());
  d->impl_ = std::move(impl);
  d->ip_ = ip;
  return d;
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
  auto to = ParseAddrPort(address);
  if (!to) return Fail(Error::Wrap("dial udp", to.error()));
  return impl_->net->DialUDP(*to);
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
  auto to = ParseAddrPort(address);
  if (!to) co_return Fail(Error::Wrap("dial tcp", to.error()));
  co_return co_await impl_->net->DialTCP(std::move(ctx), *to);
}

std::vector<std::pair<std::string, uint64_t>> Device::Drops() {
  std::vector<std::pair<std::string, uint64_t>> out;
  if (impl_->iface) {
    const auto w = impl_->iface->Stats();
    out.insert(out.end(), {{"wg_no_peer", w.dropped_no_peer},
                           {"wg_no_session", w.dropped_no_session},
                           {"wg_inbound_invalid", w.dropped_inbound},
                           {"wg_undelivered", w.dropped_undelivered}});
  }
  if (impl_->net) {
    const auto n = impl_->net->Stats();
    out.insert(out.end(), {{"ip_malformed", n.rx_malformed},
                           {"ip_not_ours", n.rx_not_ours},
                           {"ip_unknown_protocol", n.rx_unknown_proto},
                           {"ip_fragments", n.frag_dropped},
                           {"udp_no_port", n.udp_no_port},
                           {"udp_queue_full", n.udp_queue_full},
                           {"tx_too_big", n.tx_too_big}});
  }
  return out;
}

uint16_t Device::ListenPort() const { return impl_->iface ? impl_->iface->ListenPort() : 0; }

void Device::Close() {
  if (impl_->iface) impl_->iface->Close();
  if (impl_->net) impl_->net->Close();
}

}  // namespace copse::wg
