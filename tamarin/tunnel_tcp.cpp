#include "tamarin/tunnel_tcp.hpp"

#include <optional>
#include <vector>

#include "copse/base/spawn.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/bufio.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/tunnel/tunnel.hpp"
#include "tamarin/activity.hpp"
#include "tamarin/metrics.hpp"

namespace tamarin::tunnelsrv {

LiveStreams::Handle::Handle(std::shared_ptr<LiveStreams> owner, const std::shared_ptr<copse::ByteStream>& tunnel,
                            const std::shared_ptr<copse::ByteStream>& target)
    : owner_(std::move(owner)) {
  const asio::ip::address edge = tunnel->RemoteAddr().addr;
  std::lock_guard lk(owner_->mu_);
  id_ = owner_->next_id_++;
  owner_->splices_.emplace(id_, Splice{edge, tunnel, target});
  Edge& e = owner_->edges_[edge];
  if (!e.large) e.large = std::make_shared<copse::tunnel::LargeBuffers>(owner_->large_per_edge_);
  ++e.splices;
  large_ = e.large;
}

LiveStreams::Handle::~Handle() {
  std::lock_guard lk(owner_->mu_);
  auto s = owner_->splices_.find(id_);
  auto e = owner_->edges_.find(s->second.edge);
  if (--e->second.splices == 0) owner_->edges_.erase(e);
  owner_->splices_.erase(s);
}

void LiveStreams::AbortAll() {
  Abort([](const Splice&) { return true; });
}

void LiveStreams::AbortFrom(const asio::ip::address& ip) {
  Abort([&ip](const Splice& s) { return s.edge == ip; });
}

std::size_t LiveStreams::Size() {
  std::lock_guard lk(mu_);
  return splices_.size();
}

void LiveStreams::Abort(const std::function<bool(const Splice&)>& which) {
  std::vector<std::shared_ptr<copse::ByteStream>> cut;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : splices_) {
      if (!which(s)) continue;
      for (const auto& w : {s.tunnel, s.target}) {
        if (auto stream = w.lock()) cut.push_back(std::move(stream));
      }
    }
  }
  // Outside mu_: aborting a tunnel stream takes the stack's lock.
  for (const auto& stream : cut) stream->Abort();
}

asio::awaitable<void> serveTCP(std::shared_ptr<copse::StreamListener> listener, std::shared_ptr<LiveStreams> live) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    copse::Spawn(ex, handleStream(std::move(*conn), StreamLimits{}, live), "tunnel stream");
  }
}

asio::awaitable<void> handleStream(std::shared_ptr<copse::ByteStream> conn, StreamLimits limits,
                                   std::shared_ptr<LiveStreams> live) {
  Activity counted;
  conn->SetReadDeadline(copse::Clock::now() + limits.header);
  auto reader = std::make_shared<copse::BufferedReader>(conn, 4096);
  auto h = co_await copse::tunnel::ReadHeader(*reader);
  conn->SetReadDeadline(std::nullopt);
  // A port outside 1..65535 is refused like a failed dial: cut to 16 bits
  // it would reach another port.
  if (!h || h->Proto != "tcp" || h->Port < 1 || h->Port > 65535) {
    conn->Close();
    co_return;
  }
  auto target = co_await copse::DialTCP(copse::Context::Background(), copse::JoinHostPort(h->Host, h->Port),
                                        limits.dial);
  if (!target) {
    conn->Close();
    co_return;
  }
  auto source = copse::tunnel::SourceAfter(std::move(reader));
  std::optional<LiveStreams::Handle> listed;
  if (live) listed.emplace(live, conn, *target);
  auto& c = SharedCounters();
  Bump(c.streams);
  Bump(c.streams_open, 1);
  // A named local: GCC 12 may destroy a temporary inside a co_await expression twice.
  std::shared_ptr<copse::tunnel::LargeBuffers> large;
  if (listed) large = listed->Large();
  auto [to_target, from_target] =
      co_await copse::tunnel::Proxy(conn, std::move(source), *target, copse::tunnel::SourceOf(*target), large);
  Bump(c.streams_open, -1);
  Bump(c.spliced_to_target, static_cast<uint64_t>(to_target));
  Bump(c.spliced_from_target, static_cast<uint64_t>(from_target));
}

}  // namespace tamarin::tunnelsrv
