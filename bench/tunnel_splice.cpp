// The splice alone, between loopback OS TCP connections: how fast Proxy
// moves bytes when neither side is the tunnel, and what its buffers cost.
// With 1, 8 and 64 splices at once it prints Mbit/s and the process's
// resident memory above its level before the run (peak while busy, and
// per splice): the splice's buffers are the only memory that grows with
// the number of streams here (the load's own buffers are per thread).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "copse/base/join.hpp"
#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/tunnel/tunnel.hpp"
#include "rss.hpp"

using namespace std::chrono_literals;
using copse::ByteStream;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

asio::awaitable<Pair> ConnectedPair(std::shared_ptr<copse::StreamListener> l) {
  auto c = co_await copse::DialTCP(copse::Context::Background(), l->Addr().String(), 5s);
  auto s = co_await l->Accept();
  co_return Pair{*c, *s};
}

const std::vector<uint8_t>& SourceBytes() {
  static const std::vector<uint8_t> kBytes(kChunk, 'x');
  return kBytes;
}

asio::awaitable<void> Source(std::shared_ptr<ByteStream> s, int64_t n) {
  const auto& buf = SourceBytes();
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, buf.size()));
    if (!co_await s->WriteAll(std::span<const uint8_t>(buf.data(), k))) break;
    n -= k;
  }
  (void)s->CloseWrite();
  uint8_t b[16];
  while (co_await s->ReadSome(b)) {
  }
}

asio::awaitable<int64_t> Sink(std::shared_ptr<ByteStream> s) {
  int64_t got = 0;
  for (;;) {
    // One buffer per pool thread: a read resumes on any of them.
    thread_local std::vector<uint8_t> buf(kChunk);
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    got += *n;
  }
  s->Close();
  co_return got;
}

struct Splice {
  Pair edge, target;
};

// One splice from an edge pair to a target pair: the bytes that reached the target.
asio::awaitable<int64_t> One(Splice s, int64_t bytes) {
  auto ends = copse::Join(Source(s.edge.client, bytes), Sink(s.target.server));
  auto [counts, got] = co_await copse::Join(copse::tunnel::Proxy(s.edge.server, copse::tunnel::SourceOf(s.edge.server),
                                                                 s.target.client, copse::tunnel::SourceOf(s.target.client)),
                                            std::move(ends));
  co_return got.second;
}

asio::awaitable<int64_t> All(std::vector<Splice> splices, std::size_t from, int64_t bytes) {
  if (from + 1 == splices.size()) co_return co_await One(splices[from], bytes);
  auto [a, b] = co_await copse::Join(One(splices[from], bytes), All(splices, from + 1, bytes));
  co_return a + b;
}

// The connections are made one after the other (each accept takes the
// dial just made), then the splices run at once.
asio::awaitable<std::vector<Splice>> connect(std::shared_ptr<copse::StreamListener> l, int n) {
  std::vector<Splice> splices(n);
  for (auto& s : splices) {
    s.edge = co_await ConnectedPair(l);
    s.target = co_await ConnectedPair(l);
  }
  co_return splices;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 1024;
  copse::Runtime rt;
  auto l = *copse::ListenTCP("127.0.0.1:0");
  // A first pass leaves what the runtime keeps per thread (the sinks' buffers) in place.
  (void)rt.BlockOn(All(rt.BlockOn(connect(l, 64)), 0, 1 << 20));
  for (int n : {1, 8, 64}) {
    ::malloc_trim(0);
    const long before = RssKiB();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), RssKiB());
        std::this_thread::sleep_for(5ms);
      }
    });
    auto splices = rt.BlockOn(connect(l, n));
    const auto start = std::chrono::steady_clock::now();
    const int64_t got = rt.BlockOn(All(std::move(splices), 0, (mb << 20) / n));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    const long grew = peak - before;
    std::printf("splice alone (loopback TCP -> Proxy -> loopback TCP), %d at once: %lld bytes in %.3f s: %.1f Mbit/s;"
                " RSS +%.1f MiB while busy, %ld KiB per splice\n",
                n, static_cast<long long>(got), secs, got * 8 / secs / 1e6, grew / 1024.0, grew / n);
  }
  l->Close();
}
