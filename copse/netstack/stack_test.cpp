// Two stacks back to back on a real io_context: UDP sockets, deadlines,
// cancellation, and what closing does to waiting readers.
#include "copse/netstack/stack.hpp"

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/testing/ip_builder.hpp"
#include "copse/netstack/testing/stack_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using copse::netstack::testing::Bytes;
using copse::netstack::testing::Pattern;
using copse::netstack::testing::StackPair;

asio::awaitable<Result<Bytes>> ReceiveFrom(std::shared_ptr<PacketConn> c, AddrPort* from) {
  Bytes buf(70000);
  auto n = co_await c->ReceiveFrom(buf, *from);
  if (!n) co_return tl::unexpected(n.error());
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<Result<Bytes>> Receive(std::shared_ptr<DatagramConn> c) {
  Bytes buf(70000);
  auto n = co_await c->Receive(buf);
  if (!n) co_return tl::unexpected(n.error());
  buf.resize(*n);
  co_return buf;
}

TEST_F(StackPair, UdpBothWaysConnectedAndUnconnected) {
  auto server = b_->ListenUDP(9112);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->LocalAddr(), (AddrPort{make_address("10.0.0.2"), 9112}));
  EXPECT_FALSE(b_->ListenUDP(9112)) << "the port is taken";
  auto client = a_->DialUDP({make_address("10.0.0.2"), 9112});
  ASSERT_TRUE(client) << client.error().message();
  AddrPort client_addr = (*client)->LocalAddr();
  EXPECT_GE(client_addr.port, Core::kEphemeralFirst);

  for (std::size_t size : {std::size_t(1), std::size_t(1400), std::size_t(65507)}) {
    SCOPED_TRACE(size);
    Bytes msg = Pattern(size, 3);
    auto sent = Run((*client)->Send(msg));
    ASSERT_TRUE(sent) << sent.error().message();
    AddrPort from;
    auto got = Run(ReceiveFrom(*server, &from));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, msg);
    EXPECT_EQ(from, client_addr);

    Bytes reply = Pattern(size, 9);
    ASSERT_TRUE(Run((*server)->SendTo(reply, from)));
    auto back = Run(Receive(*client));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
  }

  // The connected socket hears only its remote: a datagram to its port from
  // another source is not delivered, the next one from the remote is.
  auto stranger = b_->ListenUDP(0);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(Run((*stranger)->SendTo(Bytes{'x'}, client_addr)));
  ASSERT_TRUE(Run((*server)->SendTo(Bytes{'y'}, client_addr)));
  auto only = Run(Receive(*client));
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, Bytes{'y'});

  // A buffer shorter than the datagram gets its front.
  ASSERT_TRUE(Run((*client)->Send(Pattern(100))));
  auto truncated = Run([](std::shared_ptr<PacketConn> c) -> asio::awaitable<Result<std::size_t>> {
    uint8_t small[10];
    AddrPort from;
    co_return co_await c->ReceiveFrom(small, from);
  }(*server));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(*truncated, 10u);

  // Datagrams wait in order while no one reads, across the queue's growth
  // and its wrap-around.
  for (int round = 0; round < 3; ++round) {
    const int n = 20 + round * 13;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Run((*client)->Send(Bytes{uint8_t(i), uint8_t(round)})));
    for (int i = 0; i < n; ++i) {
      AddrPort f;
      auto got = Run(ReceiveFrom(*server, &f));
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, (Bytes{uint8_t(i), uint8_t(round)}));
    }
  }

  // Closing frees the port.
  (*server)->Close();
  EXPECT_TRUE(b_->ListenUDP(9112));
  EXPECT_FALSE(Run((*server)->SendTo(Bytes{'z'}, client_addr)));
}

TEST_F(StackPair, ReadDeadlinesAndCancellation) {
  auto sock = b_->ListenUDP(9000);
  ASSERT_TRUE(sock);
  auto conn = *sock;

  // A deadline ahead: the wait ends with Timeout once it passes.
  conn->SetReadDeadline(Clock::now() + 50ms);
  AddrPort from;
  auto r = Run(ReceiveFrom(conn, &from));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);

  // A deadline moved into the past while a reader waits wakes it.
  conn->SetReadDeadline(std::nullopt);
  auto pending = asio::co_spawn(io_, ReceiveFrom(conn, &from), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "no deadline: it waits";
  conn->SetReadDeadline(Clock::now() - 1s);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto late = pending.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
  conn->SetReadDeadline(std::nullopt);

  // Racing a receive against a timer cancels the receive; the socket goes on.
  using namespace asio::experimental::awaitable_operators;
  auto raced = Run([](std::shared_ptr<PacketConn> c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    Bytes buf(100);
    AddrPort f;
    auto v = co_await (c->ReceiveFrom(buf, f) || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  }(conn));
  EXPECT_TRUE(raced) << "the timer won";
  auto client = a_->ListenUDP(0);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Run((*client)->SendTo(Bytes{'k'}, {make_address("10.0.0.2"), 9000})));
  auto after = Run(ReceiveFrom(conn, &from));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, Bytes{'k'});
}

asio::awaitable<Result<std::size_t>> AwaitOnly(asio::awaitable<Result<std::size_t>> op,
                                               std::shared_ptr<Bytes> buf, std::shared_ptr<AddrPort> from) {
  co_return co_await std::move(op);
}

TEST_F(StackPair, SocketDroppedWhileReceiving) {
  auto conn = a_->ListenUDP(0);
  ASSERT_TRUE(conn);
  auto buf = std::make_shared<Bytes>(100);
  auto from = std::make_shared<AddrPort>();
  auto op = (*conn)->ReceiveFrom(*buf, *from);
  auto fut = asio::co_spawn(io_, AwaitOnly(std::move(op), buf, from), asio::use_future);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  conn->reset();  // the owner lets go: the socket closes
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
}

TEST_F(StackPair, CloseFailsWaitingAndLaterOperations) {
  auto sock = b_->ListenUDP(9112);
  ASSERT_TRUE(sock);
  auto dialled = b_->DialUDP({make_address("10.0.0.1"), 53});
  ASSERT_TRUE(dialled);
  AddrPort from;
  auto waiting = asio::co_spawn(io_, ReceiveFrom(*sock, &from), asio::use_future);
  auto waiting2 = asio::co_spawn(io_, Receive(*dialled), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  b_->Close();
  b_->Close();  // idempotent
  for (auto* f : {&waiting, &waiting2}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  }
  auto again = Run(ReceiveFrom(*sock, &from));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Closed);
  EXPECT_FALSE(Run((*sock)->SendTo(Bytes{1}, {make_address("10.0.0.1"), 1})));
  auto relisten = b_->ListenUDP(9113);
  ASSERT_FALSE(relisten);
  EXPECT_EQ(relisten.error().kind(), ErrorKind::Closed);
  EXPECT_FALSE(b_->DialUDP({make_address("10.0.0.1"), 53}));
}

TEST_F(StackPair, AFullQueueDropsAndCounts) {
  auto server = b_->ListenUDP(9112);
  auto client = a_->ListenUDP(0);
  ASSERT_TRUE(server && client);
  const int n = 1100;  // more than a socket queues for a reader that does not read
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(Run((*client)->SendTo(Bytes{uint8_t(i), uint8_t(i >> 8)}, {b_->LocalAddr(), 9112})));
  }
  for (int i = 0; i < 3000 && b_->Stats().rx_packets < uint64_t(n); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b_->Stats().udp_queue_full, uint64_t(n) - 1024);
  AddrPort from;
  auto first = Run(ReceiveFrom(*server, &from));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Bytes{0, 0})) << "the oldest are kept";
}

TEST_F(StackPair, InputFromAnyThreadIsAnswered) {
  // Packets handed to Input from another thread reach the core and the
  // answer comes back out: A's UDP to a closed port on B draws an ICMP error
  // that A counts as received (and drops, having no use for it).
  auto sock = a_->ListenUDP(0);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(Run((*sock)->SendTo(Bytes{1, 2, 3}, {make_address("10.0.0.2"), 4444})));
  for (int i = 0; i < 3000 && a_->Stats().rx_packets == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b_->Stats().icmp_errors_sent, 1u);
  EXPECT_EQ(a_->Stats().rx_packets, 1u);
}

}  // namespace
}  // namespace copse::netstack
