// edge-dev's daemon: the WireGuard device with the agent as its peer, the
// mail server on its tunnel address and the control server on a local one.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cmd/edge-dev/edge.hpp"
#include "copse/base/log.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/wg/keys.hpp"

namespace edge_dev {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> WatchHandshakes(std::shared_ptr<Edge> e) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  copse::wg::SystemTime seen{};
  for (;;) {
    auto hs = e->dev->Handshakes();
    if (auto it = hs.find(e->agent_pub); it != hs.end() && it->second != seen) {
      if (seen == copse::wg::SystemTime{}) copse::LogLine("edge-dev: handshake with the agent completed");
      seen = it->second;
    }
    t.expires_after(200ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int Serve(const Settings& s) {
  // Without the agent's address the clients' streams and flows would go to 0.0.0.0.
  if (s.key.empty() || s.addr.empty() || s.peer.empty() || s.peer_ips.empty()) {
    std::cerr << "edge-dev: serve needs -key (or -key-file), -addr, -peer and -peer-ip\n";
    return 2;
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(s.addr, ec);
  if (ec) {
    std::cerr << "edge-dev: -addr " << s.addr << " is not an IP address\n";
    return 2;
  }
  auto peer_hex = copse::wg::toHex(s.peer);
  if (!peer_hex) {
    std::cerr << "edge-dev: -peer: " << peer_hex.error().message() << "\n";
    return 2;
  }
  auto pub = copse::wg::PublicKey(s.key);
  if (!pub) {
    std::cerr << "edge-dev: -key: " << pub.error().message() << "\n";
    return 2;
  }
  copse::Runtime rt;
  auto dev = copse::wg::Device::New(rt.executor(), s.key, addr, s.listen_port);
  if (!dev) {
    std::cerr << "edge-dev: " << dev.error().message() << "\n";
    return 1;
  }
  auto e = std::make_shared<Edge>();
  e->dev = *dev;
  e->agent_pub = s.peer;
  // The agent's tunnel addresses; streams and flows go to the first by default.
  std::string conf = "public_key=" + *peer_hex + "\nreplace_allowed_ips=true\n";
  for (const auto& ip : s.peer_ips) {
    auto a = asio::ip::make_address(ip, ec);
    if (ec) {
      std::cerr << "edge-dev: -peer-ip " << ip << " is not an IP address\n";
      return 2;
    }
    if (e->agent_ip.is_unspecified()) e->agent_ip = a;
    conf += fmt::format("allowed_ip={}/{}\n", a.to_string(), a.is_v4() ? 32 : 128);
  }
  if (auto r = e->dev->Configure(conf); !r) {
    std::cerr << "edge-dev: configure the agent as peer: " << r.error().message() << "\n";
    return 1;
  }
  auto mail = e->dev->ListenTCP(copse::tunnel::kMailPort);
  if (!mail) {
    std::cerr << "edge-dev: listen on port 9113: " << mail.error().message() << "\n";
    return 1;
  }
  copse::Spawn(rt.executor(), serveMail(e, *mail), "mail server");
  copse::Spawn(rt.executor(), WatchHandshakes(e), "handshake watch");
  if (!s.control.empty()) {
    auto l = copse::ListenTCP(s.control);
    if (!l) {
      std::cerr << "edge-dev: control " << s.control << ": " << l.error().message() << "\n";
      return 1;
    }
    copse::Logf("edge-dev: control at {}", (*l)->Addr().String());
    copse::Spawn(rt.executor(), ServeControl(e, *l), "control server");
  }
  copse::Logf("edge-dev: tunnel address {}, WireGuard UDP port {}, public key {}", addr.to_string(),
              e->dev->ListenPort(), *pub);
  copse::FlushLog();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  e->dev->Close();
  copse::FlushLog();
  std::cout.flush();
  _exit(0);
}

}  // namespace edge_dev
