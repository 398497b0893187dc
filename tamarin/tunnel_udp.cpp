#include "tamarin/tunnel_udp.hpp"

#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/spawn.hpp"
#include "copse/tunnel/header.hpp"

namespace tamarin {

using copse::AddrPort;
using copse::Time;

UdpServer::UdpServer(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc, Options opts)
    : ex_(ex), pc_(std::move(pc)), opts_(std::move(opts)), mu_(ex) {
  if (!opts_.now) opts_.now = [] { return copse::Clock::now(); };
}

std::shared_ptr<UdpServer> UdpServer::New(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc,
                                          Options opts) {
  return std::shared_ptr<UdpServer>(new UdpServer(ex, std::move(pc), std::move(opts)));
}

asio::awaitable<void> UdpServer::Serve() {
  copse::Spawn(ex_, sweepLoop(shared_from_this()), "udp sweeper");
  std::vector<uint8_t> buf(65535);
  for (;;) {
    AddrPort from;
    auto n = co_await pc_->ReceiveFrom(buf, from);
    if (!n) {
      serving_ = false;
      co_return;
    }
    co_await Handle(std::span<const uint8_t>(buf.data(), *n), from);
  }
}

asio::awaitable<void> UdpServer::Handle(std::span<const uint8_t> d, AddrPort from) {
  if (d.size() < 2) co_return;
  const std::string key = from.String();
  auto lock = co_await mu_.Lock();
  std::shared_ptr<Flow> flow;
  if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
  std::span<const uint8_t> payload;
  switch (d[0]) {
    case kKindData:
      payload = d.subspan(1);
      break;
    case kKindHeader: {
      if (d.size() < 3) break;
      const std::size_t len = (std::size_t(d[1]) << 8) | d[2];
      if (d.size() < 3 + len) break;
      payload = d.subspan(3 + len);
      if (flow) break;  // an open flow keeps its target; its header is not read
      auto h = copse::tunnel::ParseHeader(
          std::string_view(reinterpret_cast<const char*>(d.data()) + 3, len));
      // A port outside 1..65535 would reach the wrong port if truncated: refuse it.
      if (!h || h->Proto != "udp" || h->Port < 1 || h->Port > 65535) break;
      auto conn = co_await opts_.dial(copse::JoinHostPort(h->Host, h->Port));
      if (!conn) break;
      flow = std::make_shared<Flow>(Flow{std::move(*conn), opts_.now()});
      flows_[key] = flow;
      copse::Spawn(ex_, replyTask(shared_from_this(), flow, from, key), "udp flow");
      break;
    }
    default:
      break;
  }
  if (flow) flow->last = opts_.now();
  lock.Unlock();
  if (flow && !payload.empty()) (void)co_await flow->conn->Send(payload);
}

asio::awaitable<void> UdpServer::replyTask(std::shared_ptr<UdpServer> self, std::shared_ptr<Flow> flow,
                                           AddrPort to, std::string key) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto n = co_await flow->conn->Receive(buf);
    if (!n) break;
    {
      auto lock = co_await self->mu_.Lock();
      flow->last = self->opts_.now();
    }
    if (!co_await self->pc_->SendTo(std::span<const uint8_t>(buf.data(), *n), to)) break;
  }
  flow->conn->Close();
  auto lock = co_await self->mu_.Lock();
  if (auto it = self->flows_.find(key); it != self->flows_.end() && it->second == flow) self->flows_.erase(it);
}

asio::awaitable<void> UdpServer::Sweep(Time now) {
  auto lock = co_await mu_.Lock();
  for (auto& [key, flow] : flows_) {
    if (now - flow->last > kUdpIdle) flow->conn->Close();
  }
}

asio::awaitable<std::size_t> UdpServer::FlowCount() {
  auto lock = co_await mu_.Lock();
  co_return flows_.size();
}

// Flows can outlive the receive loop, so the sweeper goes on after it ends,
// until no flow is left that it could ever have to close.
asio::awaitable<void> UdpServer::sweepLoop(std::shared_ptr<UdpServer> self) {
  asio::steady_timer timer(self->ex_);
  for (;;) {
    timer.expires_after(kUdpSweepEvery);
    co_await timer.async_wait(asio::use_awaitable);
    co_await self->Sweep(self->opts_.now());
    if (!self->serving_ && co_await self->FlowCount() == 0) co_return;
  }
}

}  // namespace tamarin
