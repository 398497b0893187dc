#include "tamarin/tunnel_udp.hpp"

#include "tamarin/metrics.hpp"

#include <vector>

#include "copse/base/spawn.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/tunnel/udp_frame.hpp"

namespace tamarin {

using copse::AddrPort;
using copse::Time;

UdpServer::UdpServer(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc, Options opts)
    : ex_(ex), pc_(std::move(pc)), opts_(std::move(opts)), mu_(ex) {
}

std::shared_ptr<UdpServer> UdpServer::New(asio::any_io_executor ex, std::shared_ptr<copse::PacketConn> pc,
                                          Options opts) {
  return std::shared_ptr<UdpServer>(new UdpServer(ex, std::move(pc), std::move(opts)));
}

asio::awaitable<void> UdpServer::Serve() {
  copse::Spawn(ex_, SweepLoop(shared_from_this()), "udp sweeper");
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
  // A datagram to drop is no activity: it never touches a flow's `last`.
  auto frame = copse::tunnel::ParseUdpFrame(d);
  if (!frame) co_return;
  const std::string key = from.String();
  auto lock = co_await mu_.Lock();
  std::shared_ptr<Flow> flow;
  if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
  // An open flow keeps its target: a later header is not even parsed.
  if (!flow && frame->kind == copse::tunnel::UdpKind::Header) flow = co_await OpenFlow(frame->header, from, key);
  if (!flow) co_return;  // data without a flow, or a header that opened none
  flow->last = opts_.clock.now();
  lock.Unlock();
  if (!frame->payload.empty()) (void)co_await flow->conn->Send(frame->payload);
}

asio::awaitable<std::shared_ptr<UdpServer::Flow>> UdpServer::OpenFlow(std::string_view header, AddrPort from,
                                                                      std::string key) {
  auto h = copse::tunnel::ParseHeader(header);
  // A port outside 1..65535 would reach the wrong port if truncated: refuse it.
  if (!h || h->Proto != "udp" || h->Port < 1 || h->Port > 65535) co_return nullptr;
  auto conn = co_await opts_.dial(copse::JoinHostPort(h->Host, h->Port));
  if (!conn) co_return nullptr;
  auto flow = std::make_shared<Flow>(Flow{std::move(*conn), opts_.clock.now(), from.addr});
  flows_[key] = flow;
  Bump(counters().udp_flows);
  Bump(counters().udp_flows_open, 1);
  copse::Spawn(ex_, ReplyTask(shared_from_this(), flow, from, key), "udp flow");
  co_return flow;
}

asio::awaitable<void> UdpServer::ReplyTask(std::shared_ptr<UdpServer> self, std::shared_ptr<Flow> flow,
                                           AddrPort to, std::string key) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto n = co_await flow->conn->Receive(buf);
    if (!n) break;
    {
      auto lock = co_await self->mu_.Lock();
      flow->last = self->opts_.clock.now();
    }
    if (!co_await self->pc_->SendTo(std::span<const uint8_t>(buf.data(), *n), to)) break;
  }
  flow->conn->Close();
  auto lock = co_await self->mu_.Lock();
  if (auto it = self->flows_.find(key); it != self->flows_.end() && it->second == flow) self->flows_.erase(it);
  Bump(counters().udp_flows_open, -1);
}

asio::awaitable<void> UdpServer::Sweep(Time now) {
  auto lock = co_await mu_.Lock();
  for (auto& [key, flow] : flows_) {
    if (now - flow->last > kUdpIdle) flow->conn->Close();
  }
}

asio::awaitable<void> UdpServer::EndFlowsFrom(asio::ip::address ip) {
  auto lock = co_await mu_.Lock();
  for (auto& [key, flow] : flows_) {
    if (flow->edge == ip) flow->conn->Close();
  }
}

asio::awaitable<std::size_t> UdpServer::FlowCount() {
  auto lock = co_await mu_.Lock();
  co_return flows_.size();
}

// Flows can outlive the receive loop, so the sweeper goes on after it ends,
// until no flow is left that it could ever have to close.
asio::awaitable<void> UdpServer::SweepLoop(std::shared_ptr<UdpServer> self) {
  const copse::Context forever = copse::Context::Background();
  for (;;) {
    // The result is bound, not discarded: GCC 12 mishandles a discarded
    // co_await of a function object's awaitable.
    auto slept = co_await self->opts_.clock.sleep(forever, kUdpSweepEvery);
    (void)slept;  // the context never ends
    co_await self->Sweep(self->opts_.clock.now());
    if (!self->serving_ && co_await self->FlowCount() == 0) co_return;
  }
}

}  // namespace tamarin
