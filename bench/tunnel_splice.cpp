// The splice alone, between two loopback OS TCP connections: how fast Proxy
// moves bytes when neither side is the tunnel. Prints Mbit/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "copse/base/os_stream.hpp"
#include "copse/base/runtime.hpp"
#include "copse/tunnel/tunnel.hpp"

using namespace std::chrono_literals;
using copse::ByteStream;

namespace {

struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

asio::awaitable<Pair> connectedPair(std::shared_ptr<copse::StreamListener> l) {
  auto c = co_await copse::DialTCP(copse::Context::Background(), l->Addr().String(), 5s);
  auto s = co_await l->Accept();
  co_return Pair{*c, *s};
}

asio::awaitable<void> source(std::shared_ptr<ByteStream> s, int64_t n) {
  std::vector<uint8_t> buf(256 * 1024, 'x');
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

asio::awaitable<int64_t> sink(std::shared_ptr<ByteStream> s) {
  std::vector<uint8_t> buf(256 * 1024);
  int64_t got = 0;
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    got += *n;
  }
  s->Close();
  co_return got;
}

asio::awaitable<void> run(int64_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto l = *copse::ListenTCP("127.0.0.1:0");
  Pair edge = co_await connectedPair(l);
  Pair target = co_await connectedPair(l);
  l->Close();
  const auto start = std::chrono::steady_clock::now();
  auto [counts, got] = co_await (copse::tunnel::Proxy(edge.server, copse::tunnel::SourceOf(edge.server), target.client,
                                                       copse::tunnel::SourceOf(target.client)) &&
                                 source(edge.client, bytes) && sink(target.server));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("splice alone (loopback TCP -> Proxy -> loopback TCP): %lld bytes in %.3f s: %.1f Mbit/s\n",
              static_cast<long long>(got), secs, got * 8 / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 1024;
  copse::Runtime rt;
  rt.BlockOn(run(mb << 20));
}
