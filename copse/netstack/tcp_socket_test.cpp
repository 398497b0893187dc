// TCP sockets of two stacks back to back on a real io_context: streams,
// deadlines, cancellation, dialling with a context, and closing.
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/testing/stack_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

class TcpSockets : public testing::StackPair {
 protected:
  // A connected pair: a's dialled end and b's accepted end.
  std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> Pair() {
    auto l = b_->ListenTCP(9111);
    EXPECT_TRUE(l);
    if (!l) return {};
    auto c = Run(a_->DialTCP(Context::Background(), {make_address("10.0.0.2"), 9111}));
    EXPECT_TRUE(c) << c.error().message();
    auto s = Run((*l)->Accept());
    EXPECT_TRUE(s);
    (*l)->Close();
    if (!c || !s) return {};
    return {*c, *s};
  }
};

asio::awaitable<Result<std::size_t>> ReadOne(std::shared_ptr<ByteStream> s) {
  uint8_t buf[100];
  co_return co_await s->ReadSome(buf);
}

asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<ByteStream> s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().kind() == ErrorKind::Eof) co_return out;
      co_return tl::unexpected(n.error());
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(TcpSockets, StreamBothWaysWithHalfClose) {
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->RemoteAddr(), (AddrPort{make_address("10.0.0.2"), 9111}));
  EXPECT_EQ(s->RemoteAddr(), c->LocalAddr());
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 12));
  auto reader = asio::co_spawn(io_, ReadAll(s), asio::use_future);
  ASSERT_TRUE(Run(c->WriteAll(Bytes(big))));
  ASSERT_TRUE(c->CloseWrite());
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == big);
  // The other direction still works after the first one ended.
  ASSERT_TRUE(Run(s->WriteAll(Bytes("reply"))));
  ASSERT_TRUE(s->CloseWrite());
  auto back = Run(ReadAll(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "reply");
  auto after = Run(c->WriteAll(Bytes("more")));
  ASSERT_FALSE(after);
}

// A wait for bytes takes none: it ends when they come, at once while some
// are left, and at the end and on a close, which the read then reports.
TEST_F(TcpSockets, WaitReadableTakesNothing) {
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  auto waiting = asio::co_spawn(io_, s->WaitReadable(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(Run(c->WriteAll(Bytes("hello"))));
  EXPECT_TRUE(waiting.get());
  uint8_t two[2];
  auto n = Run(s->ReadSome(two));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(Run(s->WaitReadable()));
  ASSERT_TRUE(c->CloseWrite());
  auto rest = Run(ReadAll(s));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "llo");
  EXPECT_TRUE(Run(s->WaitReadable()));
  s->Close();
  EXPECT_TRUE(Run(s->WaitReadable()));
  auto closed = Run(ReadOne(s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
}

TEST_F(TcpSockets, DeadlinesAndCloseWakeAWaitingReader) {
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  // A deadline in the past fails at once; one set while waiting wakes it.
  s->SetReadDeadline(Clock::now() - 1s);
  auto r = Run(ReadOne(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  s->SetReadDeadline(std::nullopt);
  auto waiting = asio::co_spawn(io_, ReadOne(s), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  s->SetReadDeadline(Clock::now() + 50ms);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto t = waiting.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);

  // Cleared again, data flows as before.
  s->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(Run(c->WriteAll(Bytes("hi"))));
  auto n = Run(ReadOne(s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // Close from another task fails the waiting read with Closed; the peer
  // sees the end of the stream.
  auto blocked = asio::co_spawn(io_, ReadOne(s), asio::use_future);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  s->Close();
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
  auto eof = Run(ReadOne(c));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::Eof);
}

TEST_F(TcpSockets, ABlockedWriterIsWokenByItsDeadlineAndByClose) {
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  // Nobody reads s: the window and then the send buffer fill up.
  std::vector<uint8_t> big(64 << 20, 'w');
  c->SetWriteDeadline(Clock::now() + 300ms);
  auto timed = Run(c->WriteAll(big));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), ErrorKind::Timeout);

  c->SetWriteDeadline(std::nullopt);
  auto writing = asio::co_spawn(io_, c->WriteAll(big), asio::use_future);
  EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
  c->Close();
  ASSERT_EQ(writing.wait_for(30s), std::future_status::ready);
  auto closed = writing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
}

TEST_F(TcpSockets, AReadRacedAgainstATimerIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  auto raced = Run([](std::shared_ptr<ByteStream> s) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (ReadOne(s) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(s));
  EXPECT_TRUE(raced);
  // The stream is still usable afterwards.
  ASSERT_TRUE(Run(c->WriteAll(Bytes("x"))));
  auto n = Run(ReadOne(s));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

TEST_F(TcpSockets, DialEndsWithItsContextOrARefusal) {
  auto refused = Run(a_->DialTCP(Context::Background(), {make_address("10.0.0.2"), 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 10.0.0.2:1: connection refused");

  // Nobody answers at this address: the context's deadline ends the dial.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto start = Clock::now();
  auto timed = Run(a_->DialTCP(ctx, {make_address("10.0.0.3"), 80}));
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), ErrorKind::Timeout);
  EXPECT_LT(Clock::now() - start, 20s);

  auto [done, cancel2] = Context::WithCancel(Context::Background());
  cancel2();
  auto cancelled = Run(a_->DialTCP(done, {make_address("10.0.0.2"), 9111}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

TEST_F(TcpSockets, ClosingTheStackFailsAcceptReadsAndListen) {
  auto [c, s] = Pair();
  ASSERT_TRUE(c && s);
  auto l = b_->ListenTCP(9200);
  ASSERT_TRUE(l);
  EXPECT_FALSE(b_->ListenTCP(9200)) << "the port is taken";
  auto accepting = asio::co_spawn(io_, (*l)->Accept(), asio::use_future);
  auto reading = asio::co_spawn(io_, ReadOne(s), asio::use_future);
  EXPECT_EQ(accepting.wait_for(50ms), std::future_status::timeout);
  b_->Close();
  ASSERT_EQ(accepting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(accepting.get());
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  EXPECT_FALSE(b_->ListenTCP(9300));
  // The peer was told with a reset.
  auto peer = Run(ReadOne(c));
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().kind(), ErrorKind::Refused);
}

TEST_F(TcpSockets, ListenerCloseWakesAccept) {
  auto l = b_->ListenTCP(9400);
  ASSERT_TRUE(l);
  auto accepting = asio::co_spawn(io_, (*l)->Accept(), asio::use_future);
  EXPECT_EQ(accepting.wait_for(50ms), std::future_status::timeout);
  (*l)->Close();
  ASSERT_EQ(accepting.wait_for(30s), std::future_status::ready);
  auto r = accepting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  // The port is free again and answers with a reset.
  auto refused = Run(a_->DialTCP(Context::Background(), {make_address("10.0.0.2"), 9400}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  EXPECT_TRUE(b_->ListenTCP(9400));
}

}  // namespace
}  // namespace copse::netstack
