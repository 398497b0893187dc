// IP-layer figures of the user-space stack:
//  - the core's UDP receive path in memory (packets/s),
//  - fragmenting and reassembling the largest UDP datagrams between two cores,
//  - UDP over a TUN device against the kernel in both directions, next to
//    kernel-to-kernel UDP over loopback measured in the same run (root only).
// Usage: netstack_ip_bench [seconds per figure]
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "copse/netstack/core.hpp"
#include "copse/netstack/stack.hpp"
#include "copse/netstack/testing/ip_builder.hpp"
#include "copse/netstack/testing/tun_harness.hpp"
#include "netstack_tun_bench.hpp"

using namespace copse;
using namespace copse::netstack;
using namespace std::chrono;
namespace nt = copse::netstack::testing;

namespace {

double Seconds(Clock::duration d) { return duration<double>(d).count(); }

void CoreReceive(double secs) {
  auto local = asio::ip::make_address("10.0.0.2");
  auto peer = asio::ip::make_address("10.0.0.1");
  Core core({local, 1280, [](std::span<Packet>) {}});
  uint64_t bytes = 0;
  (void)core.UdpBind(9, [&](const AddrPort&, PacketChain& c) {
    bytes += c.size();
    return true;
  }, {});
  auto pkt = nt::Ipv4(peer, local, 17, nt::Udp(peer, local, 5000, 9, nt::Pattern(1200)));
  Time now = Clock::now();
  uint64_t n = 0;
  auto start = Clock::now();
  std::vector<Packet> batch(64);
  while (Seconds(Clock::now() - start) < secs) {
    for (auto& p : batch) p = nt::ToPacket(pkt);
    core.Input(std::span<Packet>(batch), now);
    n += batch.size();
  }
  double t = Seconds(Clock::now() - start);
  std::printf("core udp receive (1200 B, in memory, incl. building packets): %.2f Mpps, %.2f Gbit/s\n",
              n / t / 1e6, bytes * 8 / t / 1e9);
}

void FragmentRoundTrip(double secs, bool v6) {
  auto a_addr = asio::ip::make_address(v6 ? "fd00::1" : "10.0.0.1");
  auto b_addr = asio::ip::make_address(v6 ? "fd00::2" : "10.0.0.2");
  Time now = Clock::now();
  Core* bp = nullptr;
  Core a({a_addr, 1280, [&](std::span<Packet> p) { bp->Input(p, now); }});
  Core b({b_addr, 1280, [](std::span<Packet>) {}});
  bp = &b;
  uint64_t got = 0;
  (void)b.UdpBind(9, [&](const AddrPort&, PacketChain& c) {
    got += c.size();
    return true;
  }, {});
  auto payload = nt::Pattern(v6 ? 65527 : 65507);
  uint64_t n = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < secs) {
    (void)a.UdpSend(4000, {b_addr, 9}, payload, now);
    ++n;
  }
  double t = Seconds(Clock::now() - start);
  std::printf("fragment + reassemble %zu-byte datagrams (IPv%d): %.0f datagrams/s, %.2f Gbit/s, %s\n",
              payload.size(), v6 ? 6 : 4, n / t, got * 8 / t / 1e9,
              got == n * payload.size() ? "all whole" : "LOST SOME");
}

sockaddr_in V4Addr(const asio::ip::address& a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  auto b = a.to_v4().to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

// Kernel UDP sender: blasts size-byte datagrams to `to` for secs.
uint64_t KernelSend(const sockaddr_in& to, std::size_t size, double secs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> buf(size, 0x5a);
  uint64_t n = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < secs) {
    if (::sendto(fd, buf.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++n;
  }
  ::close(fd);
  return n;
}

// Kernel UDP receiver on `at` until `stop`; returns bytes received.
uint64_t KernelReceive(const sockaddr_in& at, std::atomic<bool>& stop, std::atomic<bool>& ready) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ready = true;
  std::vector<uint8_t> buf(70000);
  uint64_t bytes = 0;
  while (!stop) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r > 0) bytes += r;
  }
  ::close(fd);
  return bytes;
}

asio::awaitable<void> CountUdp(std::shared_ptr<PacketConn> c, std::atomic<uint64_t>* bytes) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    AddrPort from;
    auto n = co_await c->ReceiveFrom(buf, from);
    if (!n) co_return;
    *bytes += *n;
  }
}

asio::awaitable<void> SendFor(std::shared_ptr<PacketConn> c, AddrPort to, double secs, uint64_t* sent) {
  std::vector<uint8_t> buf(1200, 0x44);
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < secs) {
    for (int i = 0; i < 64; ++i) {
      if (co_await c->SendTo(buf, to)) ++*sent;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let the receiver run
  }
}

// Socket to socket between two stacks on one io_context: the adapters'
// cost (locking, queueing, waking the reader) on top of the core's.
void StackToStack(double secs) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::shared_ptr<Stack> a, b;
  a = Stack::Create(io.get_executor(), {asio::ip::make_address("10.0.0.1"), 1280, [&](std::span<Packet> p) { b->Input(p); }});
  b = Stack::Create(io.get_executor(), {asio::ip::make_address("10.0.0.2"), 1280, [&](std::span<Packet> p) { a->Input(p); }});
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<uint64_t> got{0};
  auto rx = b->ListenUDP(9);
  asio::co_spawn(io, CountUdp(*rx, &got), asio::detached);
  auto tx = a->ListenUDP(0);
  uint64_t sent = 0;
  auto done = asio::co_spawn(io, SendFor(*tx, {b->LocalAddr(), 9}, secs, &sent), asio::use_future);
  done.wait();
  std::this_thread::sleep_for(100ms);
  std::printf("stack -> stack udp sockets (1200 B): %.2f Gbit/s received (%.0f%% of sent)\n", got * 8 / secs / 1e9,
              sent ? 100.0 * got / (sent * 1200) : 0.0);
  a->Close();
  b->Close();
  work.reset();
  for (auto& t : threads) t.join();
}

void TunFigures(double secs) {
  if (auto why = nt::TunHarness::SkipReason()) {
    std::printf("udp over TUN vs kernel: skipped (%s)\n", why->c_str());
    return;
  }
  auto t = nt::TunStack::Create({});
  if (!t) {
    std::printf("udp over TUN: %s\n", t.error().message().c_str());
    return;
  }
  auto& harness = (*t)->harness();
  const std::size_t size = 1200;

  // Kernel to kernel over loopback in the same namespace: the reference.
  {
    std::atomic<bool> stop{false}, ready{false};
    uint64_t got = 0;
    auto lo = V4Addr(asio::ip::make_address("127.0.0.1"), 9100);
    auto rx = InNetns(harness.netns(), [&] { got = KernelReceive(lo, stop, ready); });
    while (!ready) std::this_thread::sleep_for(1ms);
    uint64_t sent = 0;
    auto tx = InNetns(harness.netns(), [&] { sent = KernelSend(lo, size, secs); });
    tx.join();
    stop = true;
    rx.join();
    std::printf("kernel -> kernel udp over loopback (%zu B): %.2f Gbit/s received (%.0f%% of sent)\n", size,
                got * 8 / secs / 1e9, sent ? 100.0 * got / (sent * size) : 0.0);
  }

  auto& io = (*t)->io();
  const auto& stack = (*t)->stack();
  auto& pump = (*t)->pump();

  {
    std::atomic<uint64_t> got{0};
    auto conn = stack->ListenUDP(9);
    asio::co_spawn(io, CountUdp(*conn, &got), asio::detached);
    uint64_t sent = 0;
    auto to = V4Addr(harness.stack_v4(), 9);
    auto tx = InNetns(harness.netns(), [&] { sent = KernelSend(to, size, secs); });
    tx.join();
    std::this_thread::sleep_for(200ms);
    std::printf("kernel -> our stack udp over TUN (%zu B): %.2f Gbit/s received (%.0f%% of sent; "
                "%llu sent, %llu read from TUN)\n",
                size, got * 8 / secs / 1e9, sent ? 100.0 * got / (sent * size) : 0.0,
                (unsigned long long)sent, (unsigned long long)pump.to_stack());
    (*conn)->Close();
  }
  {
    std::atomic<bool> stop{false}, ready{false};
    uint64_t got = 0;
    auto at = V4Addr(harness.kernel_v4(), 9200);
    auto rx = InNetns(harness.netns(), [&] { got = KernelReceive(at, stop, ready); });
    while (!ready) std::this_thread::sleep_for(1ms);
    auto conn = stack->ListenUDP(0);
    std::vector<uint8_t> buf(size, 0x33);
    uint64_t sent = 0;
    auto start = Clock::now();
    AddrPort dst{harness.kernel_v4(), 9200};
    while (Seconds(Clock::now() - start) < secs) {
      Stack::Locked section(*stack);
      if (section.core().UdpSend((*conn)->LocalAddr().port, dst, buf, Clock::now())) ++sent;
    }
    std::this_thread::sleep_for(200ms);
    stop = true;
    rx.join();
    std::printf("our stack -> kernel udp over TUN (%zu B): %.2f Gbit/s received (%.0f%% of sent)\n", size,
                got * 8 / secs / 1e9, sent ? 100.0 * got / (sent * size) : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  CoreReceive(secs);
  FragmentRoundTrip(secs, false);
  FragmentRoundTrip(secs, true);
  StackToStack(secs);
  TunFigures(secs);
  return 0;
}
