#include "tamarin/tunnel_tcp.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "copse/base/addr.hpp"
#include "copse/base/blocking.hpp"
#include "copse/base/bufio.hpp"
#include "copse/base/os_stream.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/tunnel/tunnel.hpp"
#include "tamarin/metrics.hpp"

namespace tamarin::tunnelsrv {
namespace {

// glibc keeps what a burst of streams freed (heap top and arenas alike), so
// without a trim the idle agent stays at the burst's peak; so does the packet
// pool, which keeps every spare buffer, and so do the event loop's threads
// (glibc's per-thread caches of freed blocks, which malloc_trim leaves
// alone, pin pages all over the freed memory). Once the streams have all
// been gone for a moment, the loop's threads are replaced by fresh ones
// (their caches and thread-locals freed, their spare buffers back in the
// pool), the spare buffers' pages go back and so does the allocator's free
// memory, on the blocking pool (a trim of a large heap takes a while), at
// most once per quiet spell.
constexpr auto kTrimAfterQuiet = std::chrono::seconds(1);
std::atomic<int> active_streams{0};
std::atomic<bool> trim_pending{false};

// Counts one stream for as long as it is served.
class ActiveStream {
 public:
  ActiveStream() { ++active_streams; }
  ~ActiveStream() {
    if (--active_streams != 0 || trim_pending.exchange(true)) return;
    copse::BlockingPool().Submit([] {
      std::this_thread::sleep_for(kTrimAfterQuiet);
      trim_pending = false;
      if (active_streams.load() != 0) return;
      copse::Runtime::RenewCurrentThreads();
      copse::TrimPacketPool();
      ::malloc_trim(0);
    });
  }
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;
};

}  // namespace

LiveStreams::Handle::Handle(std::shared_ptr<LiveStreams> owner, const std::shared_ptr<copse::ByteStream>& tunnel,
                            const std::shared_ptr<copse::ByteStream>& target)
    : owner_(std::move(owner)) {
  std::lock_guard lk(owner_->mu_);
  id_ = owner_->next_id_++;
  owner_->splices_.emplace(id_, Splice{tunnel->RemoteAddr().addr, tunnel, target});
}

LiveStreams::Handle::~Handle() {
  std::lock_guard lk(owner_->mu_);
  owner_->splices_.erase(id_);
}

void LiveStreams::AbortAll() {
  Abort([](const Splice&) { return true; });
}

void LiveStreams::AbortFrom(const asio::ip::address& ip) {
  Abort([&ip](const Splice& s) { return s.edge == ip; });
}

std::size_t LiveStreams::size() {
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
  ActiveStream counted;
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
  auto& c = counters();
  Bump(c.streams);
  Bump(c.streams_open, 1);
  auto [to_target, from_target] =
      co_await copse::tunnel::Proxy(conn, std::move(source), *target, copse::tunnel::SourceOf(*target));
  Bump(c.streams_open, -1);
  Bump(c.spliced_to_target, static_cast<uint64_t>(to_target));
  Bump(c.spliced_from_target, static_cast<uint64_t>(from_target));
}

}  // namespace tamarin::tunnelsrv
