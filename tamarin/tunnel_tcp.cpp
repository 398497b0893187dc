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

namespace {

// The target the stream's header names, dialled; null when the stream is to
// be closed. A coroutine of its own, so that what the header and the dial
// took is gone before the splice, which a stream waits in for as long as it
// lives.
asio::awaitable<std::shared_ptr<copse::ByteStream>> OpenTarget(std::shared_ptr<copse::ByteStream> conn,
                                                               std::shared_ptr<copse::BufferedReader> reader,
                                                               StreamLimits limits) {
  conn->SetReadDeadline(copse::Clock::now() + limits.header);
  auto h = co_await copse::tunnel::ReadHeader(*reader);
  conn->SetReadDeadline(std::nullopt);
  // A port outside 1..65535 is refused like a failed dial: cut to 16 bits
  // it would reach another port.
  if (!h || h->Proto != "tcp" || h->Port < 1 || h->Port > 65535) co_return nullptr;
  auto target = co_await copse::DialTCP(copse::Context::Background(), copse::JoinHostPort(h->Host, h->Port),
                                        limits.dial);
  if (!target) co_return nullptr;
  co_return std::move(*target);
}

}  // namespace

asio::awaitable<void> handleStream(std::shared_ptr<copse::ByteStream> conn, StreamLimits limits,
                                   std::shared_ptr<LiveStreams> live) {
  Activity counted;
  auto reader = std::make_shared<copse::BufferedReader>(conn, 4096);
  std::shared_ptr<copse::ByteStream> target = co_await OpenTarget(conn, reader, limits);
  if (!target) {
    conn->Close();
    co_return;
  }
  std::optional<LiveStreams::Handle> listed;
  if (live) listed.emplace(live, conn, target);
  auto& c = SharedCounters();
  Bump(c.streams);
  Bump(c.streams_open, 1);
  // Named locals: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto from_edge = copse::tunnel::SourceAfter(std::move(reader));
  auto from_target_side = copse::tunnel::SourceOf(target);
  std::shared_ptr<copse::tunnel::LargeBuffers> large;
  if (listed) large = listed->Large();
  auto [to_target, from_target] =
      co_await copse::tunnel::Proxy(conn, std::move(from_edge), target, std::move(from_target_side), large);
  Bump(c.streams_open, -1);
  Bump(c.spliced_to_target, static_cast<uint64_t>(to_target));
  Bump(c.spliced_from_target, static_cast<uint64_t>(from_target));
}

}  // namespace tamarin::tunnelsrv
