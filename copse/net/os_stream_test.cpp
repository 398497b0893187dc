#include "copse/net/os_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/detached.hpp>

#include "copse/base/join.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/text.hpp"
#include "copse/testing/co_assert.hpp"
#include "copse/testing/refused_port.hpp"

namespace copse {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;


// Reads until EOF (or another error), returning what came and the error.
asio::awaitable<std::pair<std::string, Error>> ReadAll(std::shared_ptr<ByteStream> s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) co_return std::pair{out, n.error()};
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

asio::awaitable<bool> WriteThenCloseWrite(std::shared_ptr<ByteStream> s, std::string data) {
  bool ok = (co_await s->WriteAll(AsBytes(data))).has_value();
  co_return ok && s->CloseWrite().has_value();
}

struct Pair {
  std::shared_ptr<StreamListener> listener;
  std::shared_ptr<ByteStream> client, server;
};

asio::awaitable<Pair> Connected() {
  Pair p;
  auto l = ListenTCP(co_await asio::this_coro::executor, "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  p.listener = *l;
  auto c = co_await DialTCP(Context::Background(), p.listener->Addr().String(), 10s);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  p.client = *c;
  auto s = co_await p.listener->Accept();
  EXPECT_TRUE(s.has_value());
  p.server = *s;
  co_return p;
}

class OsStream : public ::testing::Test {
 protected:
  Runtime rt_{2};
};

TEST_F(OsStream, EchoAndHalfCloseBothWays) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    Pair p = co_await Connected();
    EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
    EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());

    // Client sends and half-closes; the server reads to EOF, then answers
    // on its still-open side and half-closes in turn.
    EXPECT_TRUE((co_await p.client->WriteAll(AsBytes("hello"))).has_value());
    EXPECT_TRUE(p.client->CloseWrite().has_value());
    auto [got, err] = co_await ReadAll(p.server);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(err.kind(), ErrorKind::Eof);
    EXPECT_EQ(err.message(), "EOF");
    // More than socket buffers hold, read while it is written.
    std::string big(1 << 22, 'x');
    auto [read, wrote] = co_await (ReadAll(p.client) && WriteThenCloseWrite(p.server, big));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(read.first.size(), big.size());
    EXPECT_EQ(read.second.kind(), ErrorKind::Eof);
    p.client->Close();
    p.client->Close();  // idempotent
    uint8_t b[1];
    auto closed = co_await p.client->ReadSome(b);
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
    EXPECT_FALSE(p.client->CloseWrite().has_value());
  }());
}

// A wait for bytes takes none, ends at once while an earlier read left
// some (the reactor's own waits see only new arrivals), and passes on the
// end and a reset, which the wait may be the one to take.
TEST_F(OsStream, WaitReadableTakesNothingAndSeesWhatIsLeft) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    Pair p = co_await Connected();
    // A wait that misses its bytes fails the test rather than hanging it.
    p.client->SetReadDeadline(Clock::now() + 30s);
    auto later = [](std::shared_ptr<ByteStream> s) -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return (co_await s->WriteAll(AsBytes("hello"))).has_value();
    };
    auto [ready, wrote] = co_await Join(p.client->WaitReadable(), later(p.server));
    EXPECT_TRUE(ready) << ready.error().message();
    EXPECT_TRUE(wrote);
    uint8_t two[2];
    auto n = co_await p.client->ReadSome(two);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    auto again = co_await p.client->WaitReadable();
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_TRUE(p.server->CloseWrite());
    auto [rest, end] = co_await ReadAll(p.client);
    EXPECT_EQ(rest, "llo");
    EXPECT_EQ(end.kind(), ErrorKind::Eof);
    EXPECT_TRUE(co_await p.client->WaitReadable());

    Pair q = co_await Connected();
    q.client->SetReadDeadline(Clock::now() + 30s);
    q.server->Abort();
    auto cut = co_await q.client->WaitReadable();
    if (cut) {
      uint8_t b[1];
      auto r = co_await q.client->ReadSome(b);
      CO_ASSERT_FALSE(r);
      cut = Fail(r.error());
    }
    EXPECT_EQ(cut.error().kind(), ErrorKind::Refused) << cut.error().message();
  }());
}

TEST_F(OsStream, ReadDeadlineGivesTimeoutAndCanBeLifted) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    Pair p = co_await Connected();
    uint8_t b[16];
    p.server->SetReadDeadline(Clock::now() + 50ms);
    auto r = co_await p.server->ReadSome(b);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
    // Still past: later reads fail at once, even with data waiting.
    EXPECT_TRUE((co_await p.client->WriteAll(AsBytes("x"))).has_value());
    EXPECT_EQ((co_await p.server->ReadSome(b)).error().kind(), ErrorKind::Timeout);
    // Cleared: the byte is there; writing was never affected.
    p.server->SetReadDeadline(std::nullopt);
    auto n = co_await p.server->ReadSome(b);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE((co_await p.server->WriteAll(AsBytes("y"))).has_value());

    // A deadline set in the past while a read waits fails that read.
    p.client->SetWriteDeadline(Clock::now() - 1s);
    EXPECT_EQ((co_await p.client->WriteAll(AsBytes("z"))).error().kind(), ErrorKind::Timeout);
  }());
}

asio::awaitable<void> CloseLater(std::shared_ptr<ByteStream> s) {
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  co_await t.async_wait(asio::use_awaitable);
  s->Close();
}

TEST_F(OsStream, CloseFromAnotherTaskWakesABlockedReader) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    Pair p = co_await Connected();
    asio::co_spawn(co_await asio::this_coro::executor, CloseLater(p.server), asio::detached);
    auto [got, err] = co_await ReadAll(p.server);
    EXPECT_EQ(err.kind(), ErrorKind::Closed);
    // The peer sees the close as the end of the stream.
    auto [got2, err2] = co_await ReadAll(p.client);
    EXPECT_TRUE(err2.kind() == ErrorKind::Eof || err2.kind() == ErrorKind::Refused) << err2.message();

    // The same for a listener: a blocked Accept fails with Closed, and the
    // port stops taking connections.
    auto close_listener = [](std::shared_ptr<StreamListener> l) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      l->Close();
    };
    asio::co_spawn(co_await asio::this_coro::executor, close_listener(p.listener), asio::detached);
    auto a = co_await p.listener->Accept();
    CO_ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind(), ErrorKind::Closed);
    auto late = co_await DialTCP(Context::Background(), p.listener->Addr().String(), 10s);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST_F(OsStream, PerOperationCancellationRacesATimer) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    Pair p = co_await Connected();
    uint8_t b[16];
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (p.server->ReadSome(b) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the timer won; the read was withdrawn
    // The stream is still good for the next read.
    EXPECT_TRUE((co_await p.client->WriteAll(AsBytes("ok"))).has_value());
    auto n = co_await p.server->ReadSome(b);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "ok");

    // Cancelling a blocked Accept the same way.
    asio::steady_timer t2(co_await asio::this_coro::executor, 30ms);
    auto a = co_await (p.listener->Accept() || t2.async_wait(asio::use_awaitable));
    EXPECT_EQ(a.index(), 1u);
  }());
}

TEST_F(OsStream, DialFailures) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    testing::RefusedPort closed_port;
    std::string addr = closed_port.Address();
    auto refused = co_await DialTCP(Context::Background(), addr, 10s);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(refused.error().message(), "dial tcp " + addr + ": connect: connection refused");

    struct Case {
      std::string addr;
      ErrorKind kind;
    };
    for (const Case& c : {Case{"127.0.0.1", ErrorKind::Invalid}, Case{"127.0.0.1:99999", ErrorKind::Invalid},
                          Case{"no-such-host.invalid:80", ErrorKind::NotFound}}) {
      auto r = co_await DialTCP(Context::Background(), c.addr, 10s);
      EXPECT_FALSE(r.has_value()) << c.addr;
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind) << c.addr << ": " << r.error().message();
    }

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto cancelled = co_await DialTCP(ctx, addr, 10s);
    CO_ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  }());
}

TEST_F(OsStream, UdpDatagramsBothWays) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    auto server = ListenUDP(co_await asio::this_coro::executor, "127.0.0.1:0");
    CO_ASSERT_TRUE(server.has_value());
    auto conn = co_await DialUDP(Context::Background(), (*server)->LocalAddr().String());
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE((co_await (*conn)->Send(AsBytes("ping"))).has_value());
    uint8_t b[64];
    AddrPort from;
    auto n = co_await (*server)->ReceiveFrom(b, from);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "ping");
    EXPECT_EQ(from, (*conn)->LocalAddr());
    EXPECT_TRUE((co_await (*server)->SendTo(AsBytes("pong"), from)).has_value());
    auto m = co_await (*conn)->Receive(b);
    CO_ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *m), "pong");

    // By name: "localhost" reaches an IPv4 server.
    auto named = co_await DialUDP(Context::Background(), JoinHostPort("localhost", (*server)->LocalAddr().port));
    CO_ASSERT_TRUE(named.has_value());
    EXPECT_TRUE((co_await (*named)->Send(AsBytes("hi"))).has_value());
    auto h = co_await (*server)->ReceiveFrom(b, from);
    EXPECT_EQ(h.value_or(0), 2u);

    // A socket on every interface sees IPv4 peers as IPv4 and answers them.
    auto any = ListenUDP(co_await asio::this_coro::executor, ":0");
    CO_ASSERT_TRUE(any.has_value());
    auto v4 = co_await DialUDP(Context::Background(), JoinHostPort("127.0.0.1", (*any)->LocalAddr().port));
    CO_ASSERT_TRUE(v4.has_value());
    EXPECT_TRUE((co_await (*v4)->Send(AsBytes("q"))).has_value());
    AddrPort peer;
    EXPECT_EQ((co_await (*any)->ReceiveFrom(b, peer)).value_or(0), 1u);
    EXPECT_EQ(peer, (*v4)->LocalAddr());
    EXPECT_TRUE((co_await (*any)->SendTo(AsBytes("r"), peer)).has_value());
    EXPECT_EQ((co_await (*v4)->Receive(b)).value_or(0), 1u);

    (*server)->SetReadDeadline(Clock::now() + 30ms);
    EXPECT_EQ((co_await (*server)->ReceiveFrom(b, from)).error().kind(), ErrorKind::Timeout);
    (*conn)->Close();
    EXPECT_EQ((co_await (*conn)->Receive(b)).error().kind(), ErrorKind::Closed);
  }());
}

TEST_F(OsStream, ListenOnEveryInterfaceTakesIpv4Dials) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    auto l = ListenTCP(co_await asio::this_coro::executor, ":0");
    EXPECT_TRUE(l.has_value()) << l.error().message();
    CO_ASSERT_TRUE(l.has_value());
    auto c = co_await DialTCP(Context::Background(), JoinHostPort("127.0.0.1", (*l)->Addr().port), 10s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    CO_ASSERT_TRUE(c.has_value());
    auto s = co_await (*l)->Accept();
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->RemoteAddr().String(), (*c)->LocalAddr().String());  // IPv4, not v4-mapped
    auto busy = ListenTCP(co_await asio::this_coro::executor, (*l)->Addr().String());
    EXPECT_FALSE(busy.has_value());

    // A name is resolved and its addresses tried in order ("localhost" may
    // give ::1 first, where nothing listens on an IPv4-only listener).
    auto v4 = ListenTCP(co_await asio::this_coro::executor, "127.0.0.1:0");
    CO_ASSERT_TRUE(v4.has_value());
    auto by_name = co_await DialTCP(Context::Background(), JoinHostPort("localhost", (*v4)->Addr().port), 10s);
    EXPECT_TRUE(by_name.has_value()) << by_name.error().message();
  }());
}

// TCP and UDP take a listening address by one rule: the same texts refused
// with the same errors, "localhost" as IPv4's loopback, a taken port refused.
TEST_F(OsStream, ListenRulesForBothProtocols) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Proto {
      std::string name;
      std::function<Result<AddrPort>(std::string)> listen;
    };
    const Proto protos[] = {
        {"tcp",
         [ex](std::string a) -> Result<AddrPort> {
           auto l = ListenTCP(ex, std::move(a));
           if (!l) return Fail(l.error());
           return (*l)->Addr();
         }},
        {"udp",
         [ex](std::string a) -> Result<AddrPort> {
           auto c = ListenUDP(ex, std::move(a));
           if (!c) return Fail(c.error());
           return (*c)->LocalAddr();
         }},
    };
    struct Case {
      std::string addr;
      std::string error;  // after "listen tcp" or "listen udp"
    };
    const Case cases[] = {
        {"127.0.0.1", ": address 127.0.0.1: missing port in address"},
        {"127.0.0.1:99999", " 127.0.0.1:99999: invalid port \"99999\""},
        {"example.com:0", " example.com:0: host must be an IP address or localhost"},
        {"[::1:0", ": address [::1:0: missing ']' in address"},
    };
    for (const Proto& p : protos) {
      for (const Case& c : cases) {
        auto r = p.listen(c.addr);
        EXPECT_FALSE(r.has_value()) << p.name << " " << c.addr;
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "listen " + p.name + c.error);
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << p.name << " " << c.addr;
      }
      auto local = p.listen("localhost:0");
      EXPECT_TRUE(local.has_value()) << p.name << ": " << local.error().message();
      CO_ASSERT_TRUE(local.has_value());
      EXPECT_EQ(local->addr, asio::ip::make_address("127.0.0.1")) << p.name;
    }

    auto tcp = ListenTCP(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(tcp.has_value());
    auto udp = ListenUDP(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(udp.has_value());
    const std::string taken[] = {(*tcp)->Addr().String(), (*udp)->LocalAddr().String()};
    for (std::size_t i = 0; i < 2; i++) {
      auto r = protos[i].listen(taken[i]);
      EXPECT_FALSE(r.has_value()) << taken[i];
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "listen " + protos[i].name + " " + taken[i] + ": bind: address already in use");
    }
  }());
}

}  // namespace
}  // namespace copse
