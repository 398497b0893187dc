#include "tamarin/tunnel_udp.hpp"

#include "tamarin/metrics.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "copse/base/spawn.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "tamarin/activity.hpp"

namespace tamarin {

using copse::AddrPort;
using copse::Time;

std::size_t UdpFlowsFor(uint64_t fd_limit) {
  if (fd_limit <= kFdsKeptFromFlows) return 0;
  return static_cast<std::size_t>(std::min(fd_limit / 2, fd_limit - kFdsKeptFromFlows));
}

std::size_t UdpFlowsAllowed() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return UdpFlowsFor(1024);  // systemd's default soft limit
  return UdpFlowsFor(lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur));
}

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
  Touch(*flow);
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
  if (!Admit(from.addr)) {
    (*conn)->Close();
    co_return nullptr;
  }
  auto flow = std::make_shared<Flow>();
  flow->conn = std::move(*conn);
  flow->last = opts_.clock.now();
  flow->edge = from.addr;
  Insert(key, flow);
  Bump(SharedCounters().udp_flows);
  Bump(SharedCounters().udp_flows_open, 1);
  copse::Spawn(ex_, ReplyTask(shared_from_this(), flow, from, key), "udp flow");
  co_return flow;
}

asio::awaitable<void> UdpServer::ReplyTask(std::shared_ptr<UdpServer> self, std::shared_ptr<Flow> flow,
                                           AddrPort to, std::string key) {
  Activity counted;
  for (;;) {
    // A quiet flow holds no buffer: one is taken for each reply that came.
    auto size = co_await flow->conn->WaitNext();
    if (!size) break;
    const std::size_t cap = std::min<std::size_t>(*size, 65535);
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(std::max<std::size_t>(cap, 1));
    auto n = co_await flow->conn->Receive(std::span<uint8_t>(buf.get(), cap));
    if (!n) break;
    {
      auto lock = co_await self->mu_.Lock();
      self->Touch(*flow);
    }
    if (!co_await self->pc_->SendTo(std::span<const uint8_t>(buf.get(), *n), to)) break;
  }
  flow->conn->Close();
  auto lock = co_await self->mu_.Lock();
  if (auto it = self->flows_.find(key); it != self->flows_.end() && it->second == flow) self->Forget(it);
  Bump(SharedCounters().udp_flows_open, -1);
}

asio::awaitable<void> UdpServer::Sweep(Time now) {
  auto lock = co_await mu_.Lock();
  for (auto& [key, flow] : flows_) {
    if (now - flow->last > kUdpIdle) flow->conn->Close();
  }
}

bool UdpServer::Admit(const asio::ip::address& edge) {
  if (opts_.flows_per_edge == 0 || opts_.flows == 0) return false;
  auto replace = [this](Order& order) {
    Table::iterator oldest = order.front();
    oldest->second->conn->Close();  // its reply task ends, and finds it gone
    Forget(oldest);
  };
  if (auto e = edges_.find(edge); e != edges_.end() && e->second.size() >= opts_.flows_per_edge) replace(e->second);
  if (flows_.size() >= opts_.flows) {
    // The edge with the most flows gives one up: another edge's first flow
    // is served however many one edge holds. Among equals, the flow quiet
    // the longest goes.
    auto most = edges_.begin();
    for (auto e = edges_.begin(); e != edges_.end(); ++e) {
      const std::size_t n = e->second.size(), m = most->second.size();
      if (n > m || (n == m && e->second.front()->second->last < most->second.front()->second->last)) most = e;
    }
    replace(most->second);
  }
  return true;
}

void UdpServer::Insert(const std::string& key, std::shared_ptr<Flow> flow) {
  // The key has no flow: OpenFlow runs only then, with mu_ held throughout.
  const auto it = flows_.emplace(key, flow).first;
  Order& order = edges_[flow->edge];
  flow->place = order.insert(order.end(), it);
  flow->listed = true;
}

void UdpServer::Touch(Flow& flow) {
  flow.last = opts_.clock.now();
  // A replaced flow has left the table; its reply task is ending.
  if (!flow.listed) return;
  Order& order = edges_[flow.edge];
  order.splice(order.end(), order, flow.place);
}

void UdpServer::Forget(Table::iterator it) {
  Flow& flow = *it->second;
  auto e = edges_.find(flow.edge);
  e->second.erase(flow.place);
  if (e->second.empty()) edges_.erase(e);
  flow.listed = false;
  flows_.erase(it);
}

asio::awaitable<void> UdpServer::EndFlowsFrom(asio::ip::address ip) {
  auto lock = co_await mu_.Lock();
  auto e = edges_.find(ip);
  if (e == edges_.end()) co_return;
  // Copied first: forgetting the last one drops the edge's list.
  const std::vector<Table::iterator> flows(e->second.begin(), e->second.end());
  for (auto it : flows) {
    it->second->conn->Close();  // its reply task ends, and finds it gone
    Forget(it);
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
