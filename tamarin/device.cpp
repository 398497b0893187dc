// The agent's WireGuard device: its start at a tunnel address (with the two
// tunnel servers on it), its peers, their refresh, and EndDeparted.
#include <algorithm>

#include <fmt/format.h>

#include "copse/base/log.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/wg/device.hpp"
#include "tamarin/agent.hpp"
#include "tamarin/tunnel_tcp.hpp"
#include "tamarin/tunnel_udp.hpp"

namespace tamarin {

copse::Result<void> Tamarin::startTunnel(const std::string& ip) {
  asio::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return copse::Fail(fmt::format("invalid tunnel address \"{}\"", ip), copse::ErrorKind::Invalid);
  auto dev = copse::wg::Device::New(ex_, wg_key_, addr, 0);
  if (!dev) return copse::Fail(dev.error());
  auto ln = (*dev)->ListenTCP(copse::tunnel::kTcpPort);
  if (!ln) {
    (*dev)->Close();
    return copse::Fail(ln.error());
  }
  auto pc = (*dev)->ListenUDP(copse::tunnel::kUdpPort);
  if (!pc) {
    (*ln)->Close();
    (*dev)->Close();
    return copse::Fail(pc.error());
  }
  tun_ = *dev;
  tun_ip_ = ip;
  udp_ = UdpServer::New(
      ex_, std::move(*pc),
      {timers_.clock,
       // Target sockets use the machine's own network; a name is resolved here.
       [](std::string address) { return copse::DialUDP(copse::Context::Background(), std::move(address)); }});
  Spawn(serveTCP(*ln), "tunnel tcp server");
  Spawn(udp_->Serve(), "tunnel udp server");
  copse::Logf("WireGuard up at {}", ip);
  return {};
}

asio::awaitable<void> Tamarin::syncPeers() {
  std::shared_ptr<copse::wg::Device> tun;
  std::vector<copse::model::EdgeRef> edges;
  {
    std::lock_guard lk(mu_);
    tun = tun_;
    edges = edges_;
  }
  if (!tun) co_return;
  std::vector<copse::wg::Peer> peers;
  for (const auto& e : edges) {
    if (e.PublicKey.empty() || e.IP.empty()) continue;
    peers.push_back({e.PublicKey, e.IP, e.Endpoint});
  }
  if (auto r = co_await tun->SetPeers(std::move(peers)); !r) copse::Logf("peers: {}", r.error().message());
}

asio::awaitable<void> Tamarin::refreshLoop(copse::Context ctx) {
  // A refresh that overran its period skips the ticks it missed.
  copse::Ticker tick(timers_.clock.now(), timers_.refresh);
  while (!ctx.Done()) {
    const auto now = timers_.clock.now();
    if (tick.next() > now) {
      auto slept = co_await timers_.clock.sleep(ctx, tick.next() - now);
      if (!slept) break;
    }
    tick.Take(timers_.clock.now());
    co_await syncPeers();
  }
}

asio::awaitable<void> Tamarin::serveTCP(std::shared_ptr<copse::StreamListener> ln) {
  co_await tunnelsrv::serveTCP(std::move(ln), streams_);
}

asio::awaitable<void> Tamarin::EndDeparted(std::vector<copse::model::EdgeRef> before) {
  std::vector<asio::ip::address> departed;
  std::shared_ptr<UdpServer> udp;
  {
    std::lock_guard lk(mu_);
    udp = udp_;
    for (const auto& old : before) {
      const bool stays = std::any_of(edges_.begin(), edges_.end(), [&](const copse::model::EdgeRef& e) {
        return e.ID == old.ID && e.PublicKey == old.PublicKey && e.IP == old.IP;
      });
      asio::error_code ec;
      const auto ip = asio::ip::make_address(old.IP, ec);
      if (!stays && !ec) departed.push_back(ip);
    }
  }
  for (const auto& ip : departed) {
    streams_->AbortFrom(ip);
    if (udp) co_await udp->EndFlowsFrom(ip);
  }
}

}  // namespace tamarin
