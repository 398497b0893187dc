// edge-dev's control server. One line then raw bytes: "tcp [AGENT_IP]"
// splices the connection with a new tunnelled stream to the agent's port 9111
// (the client writes the header itself); "udp [AGENT_IP]" carries datagrams to
// and from the agent's port 9112, each framed by a 2-byte big-endian length;
// "bulk HOST PORT BYTES STREAMS", "pull HOST PORT 0 STREAMS" and
// "hold HOST PORT N [BYTES]" run in the daemon.
#include <chrono>
#include <cstdlib>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cmd/edge-dev/edge.hpp"
#include "copse/base/text.hpp"
#include "copse/base/join.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/bufio.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/tunnel/tunnel.hpp"

namespace edge_dev {
namespace {

using copse::ByteStream;
using copse::Context;
using copse::Result;
using namespace std::chrono_literals;

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialAgent(std::shared_ptr<Edge> e, asio::ip::address ip,
                                                               uint16_t port) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto r = co_await e->dev->DialContext(ctx, "tcp", copse::AddrPort{ip, port}.String());
  cancel();
  co_return r;
}

asio::awaitable<void> ControlUdp(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn,
                                 std::shared_ptr<copse::BufferedReader> r, asio::ip::address ip) {
  auto sock = e->dev->DialUDP(copse::AddrPort{ip, copse::tunnel::kUdpPort}.String());
  if (!sock) {
    conn->Close();
    co_return;
  }
  auto s = *sock;
  auto up = [](std::shared_ptr<copse::BufferedReader> r, std::shared_ptr<copse::DatagramConn> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65537);
    for (;;) {
      size_t got = 0;
      auto fill = [&](size_t want) -> asio::awaitable<bool> {
        while (got < want) {
          auto n = co_await r->ReadSome(std::span(buf.data() + got, want - got));
          if (!n) co_return false;
          got += *n;
        }
        co_return true;
      };
      if (!co_await fill(2)) break;
      size_t len = (size_t(buf[0]) << 8) | buf[1];
      got = 0;
      if (!co_await fill(len)) break;
      (void)co_await s->Send(std::span<const uint8_t>(buf.data(), len));
    }
    s->Close();
  };
  auto down = [](std::shared_ptr<ByteStream> conn, std::shared_ptr<copse::DatagramConn> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65537);
    for (;;) {
      auto n = co_await s->Receive(std::span(buf.data() + 2, buf.size() - 2));
      if (!n) break;
      buf[0] = uint8_t(*n >> 8);
      buf[1] = uint8_t(*n);
      if (!co_await conn->WriteAll(std::span<const uint8_t>(buf.data(), *n + 2))) break;
    }
    conn->Close();
  };
  co_await copse::Join(up(r, s), down(conn, s));
}

asio::awaitable<void> ControlBulk(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn, asio::ip::address ip,
                                  copse::tunnel::Header h, int64_t total, int64_t streams, bool pull) {
  using Clock = std::chrono::steady_clock;
  if (streams < 1) streams = 1;
  auto one = [](std::shared_ptr<Edge> e, asio::ip::address ip, copse::tunnel::Header h, int64_t n,
                std::shared_ptr<std::atomic<int64_t>> recv, std::shared_ptr<std::atomic<int64_t>> sent) -> asio::awaitable<void> {
    auto s = co_await DialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) co_return;
    auto st = *s;
    if (!co_await st->WriteAll(copse::AsBytes(copse::tunnel::EncodeHeader(h)))) co_return;
    auto writer = [](std::shared_ptr<ByteStream> st, int64_t n, std::shared_ptr<std::atomic<int64_t>> sent) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024, 'x');
      while (n > 0) {
        size_t k = static_cast<size_t>(std::min<int64_t>(n, buf.size()));
        if (!co_await st->WriteAll(std::span<const uint8_t>(buf.data(), k))) break;
        n -= k;
        *sent += k;
      }
      (void)st->CloseWrite();
    };
    auto reader = [](std::shared_ptr<ByteStream> st, std::shared_ptr<std::atomic<int64_t>> recv) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto k = co_await st->ReadSome(buf);
        if (!k) break;
        *recv += *k;
      }
    };
    co_await copse::Join(writer(st, n, sent), reader(st, recv));
    st->Close();
  };
  auto recv = std::make_shared<std::atomic<int64_t>>(0);
  auto sent = std::make_shared<std::atomic<int64_t>>(0);
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  // Each stream on a task of its own; each reports its end on the channel.
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  auto done = std::make_shared<Done>(ex, static_cast<size_t>(streams));
  for (int64_t i = 0; i < streams; i++) {
    int64_t n = total / streams + (i < total % streams ? 1 : 0);
    copse::Spawn(ex,
                 [](auto one, std::shared_ptr<Edge> e, asio::ip::address ip, copse::tunnel::Header h, int64_t n,
                    std::shared_ptr<std::atomic<int64_t>> recv, std::shared_ptr<std::atomic<int64_t>> sent,
                    std::shared_ptr<Done> done) -> asio::awaitable<void> {
                   co_await one(e, ip, h, n, recv, sent);
                   done->try_send(asio::error_code{}, 0);
                 }(one, e, ip, h, n, recv, sent, done),
                 "bulk stream");
  }
  for (int64_t i = 0; i < streams; i++) co_await done->async_receive(asio::use_awaitable);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::string line =
      pull ? fmt::format("pull: received {} bytes on {} streams in {:.3f} s: {:.1f} Mbit/s\n", recv->load(), streams, secs,
                         recv->load() * 8 / secs / 1e6)
           : fmt::format("bulk: sent {} bytes on {} streams in {:.3f} s: {:.1f} Mbit/s; received {} bytes\n",
                         sent->load(), streams, secs, sent->load() * 8 / secs / 1e6, recv->load());
  (void)co_await conn->WriteAll(copse::AsBytes(line));
  conn->Close();
}

asio::awaitable<void> ControlHold(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn,
                                  std::shared_ptr<copse::BufferedReader> r, asio::ip::address ip,
                                  copse::tunnel::Header h, int64_t n, int64_t each) {
  std::vector<std::shared_ptr<ByteStream>> held;
  const std::vector<uint8_t> payload(static_cast<size_t>(std::max<int64_t>(each, 0)), 'x');
  for (int64_t i = 0; i < n; i++) {
    auto s = co_await DialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) break;
    if (!co_await (*s)->WriteAll(copse::AsBytes(copse::tunnel::EncodeHeader(h)))) break;
    if (!payload.empty() && !co_await (*s)->WriteAll(payload)) break;
    held.push_back(*s);
  }
  (void)co_await conn->WriteAll(copse::AsBytes(fmt::format("held {}\n", held.size())));
  uint8_t b[256];
  while (co_await r->ReadSome(b)) {
  }
  for (auto& s : held) s->Close();
  conn->Close();
}

asio::awaitable<void> ControlConn(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn) {
  auto r = std::make_shared<copse::BufferedReader>(conn, 4096);
  auto line = co_await r->ReadLine(4096);
  if (!line) {
    conn->Close();
    co_return;
  }
  auto f = Fields(*line);
  auto ip = e->agent_ip;
  auto agent_ip = [&](size_t i) {
    if (f.size() > i) {
      asio::error_code ec;
      auto a = asio::ip::make_address(f[i], ec);
      if (!ec) ip = a;
    }
  };
  if (f.empty()) {
    conn->Close();
  } else if (f[0] == "tcp") {
    agent_ip(1);
    auto s = co_await DialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) {
      conn->Close();
      co_return;
    }
    co_await copse::tunnel::Proxy(conn, copse::tunnel::SourceOf(r), *s, copse::tunnel::SourceOf(*s));
  } else if (f[0] == "udp") {
    agent_ip(1);
    co_await ControlUdp(e, conn, r, ip);
  } else if (((f[0] == "bulk" || f[0] == "pull") && f.size() >= 5) || (f[0] == "hold" && f.size() >= 4)) {
    copse::tunnel::Header h{"tcp", f[1], std::strtoll(f[2].c_str(), nullptr, 10)};
    int64_t n = std::strtoll(f[3].c_str(), nullptr, 10);
    if (f[0] == "bulk" || f[0] == "pull") {
      co_await ControlBulk(e, conn, ip, h, n, std::strtoll(f[4].c_str(), nullptr, 10), f[0] == "pull");
    } else {
      co_await ControlHold(e, conn, r, ip, h, n, f.size() >= 5 ? std::strtoll(f[4].c_str(), nullptr, 10) : 0);
    }
  } else {
    (void)co_await conn->WriteAll(copse::AsBytes("unknown command\n"));
    conn->Close();
  }
}

}  // namespace

asio::awaitable<void> ServeControl(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    copse::Spawn(ex, ControlConn(e, *c), "control");
  }
}

}  // namespace edge_dev
