// The tunnel side of the agent. The tunnel servers are not in this build
// yet, so no device is started; peers and the refresh loop already follow
// the device whenever one exists.
#include <fmt/format.h>

#include "copse/base/log.hpp"
#include "copse/wg/device.hpp"
#include "tamarin/agent.hpp"

namespace tamarin {

copse::Result<void> Tamarin::startTunnel(const std::string&) {
  return copse::Fail("tunnel device unavailable", copse::ErrorKind::Unsupported);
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
  auto next = copse::Clock::now() + timers_.refresh;
  while (!ctx.Done()) {
    if (!co_await copse::Sleep(ctx, next - copse::Clock::now())) break;
    next += timers_.refresh;
    co_await syncPeers();
  }
}

}  // namespace tamarin
