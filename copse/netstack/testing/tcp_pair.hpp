// Test fixture: two Cores back to back through seeded packet links on a
// fake clock, and a small application that writes a payload and reads
// everything the peer sends.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "copse/netstack/core.hpp"
#include "copse/netstack/tcp_layer.hpp"
#include "copse/testing/fake_clock.hpp"
#include "copse/testing/packet_link.hpp"

namespace copse::netstack::testing {

inline std::vector<uint8_t> Pattern(std::size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    uint64_t x = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = uint8_t(x >> (8 * j));
  }
  return v;
}

// One side's application: sends `out` (then CloseWrite if asked), reads
// into `in` unless paused.
struct App {
  App(std::shared_ptr<TcpConn> conn, std::vector<uint8_t> payload)
      : c(std::move(conn)), out(std::move(payload)) {}
  std::shared_ptr<TcpConn> c;
  std::vector<uint8_t> out;
  std::size_t sent = 0;
  std::vector<uint8_t> in;
  bool close_write_when_sent = false;
  bool paused = false;

  void Run(Time now) {
    if (!c) return;
    while (sent < out.size()) {
      std::size_t n = c->Write(std::span(out).subspan(sent), now);
      if (n == 0) break;
      sent += n;
    }
    if (sent == out.size() && close_write_when_sent && !c->write_closed()) c->CloseWrite(now);
    if (paused) return;
    uint8_t buf[16384];
    for (;;) {
      std::size_t n = c->Read(buf, now);
      if (n == 0) break;
      in.insert(in.end(), buf, buf + n);
    }
  }
};

inline copse::testing::LinkOptions WithDelay(Duration d) {
  copse::testing::LinkOptions o;
  o.delay = d;
  return o;
}

class TcpPair {
 public:
  // seed: when non-zero, both cores draw their random numbers (sequence
  // numbers, timestamp offsets, and so BBR's probing times) from it, so a
  // run replays exactly.
  explicit TcpPair(copse::testing::LinkOptions ab = {}, copse::testing::LinkOptions ba = {},
                   bool v6 = false, std::size_t mtu = 1280, uint64_t seed = 0)
      : ab_(ab, [this] { return clock.Now(); }), ba_(ba, [this] { return clock.Now(); }) {
    auto addr_a = v6 ? asio::ip::make_address("fd00::1") : asio::ip::make_address("10.0.0.1");
    auto addr_b = v6 ? asio::ip::make_address("fd00::2") : asio::ip::make_address("10.0.0.2");
    auto random = [seed](uint64_t side) -> std::function<uint64_t()> {
      if (!seed) return {};
      return [rng = std::make_shared<std::mt19937_64>(seed * 2 + side)] { return (*rng)(); };
    };
    a = std::make_unique<Core>(Core::Options{addr_a, mtu, ab_.Sender(), random(0)});
    b = std::make_unique<Core>(Core::Options{addr_b, mtu, ba_.Sender(), random(1)});
    ab_.SetReceiver([this](std::span<Packet> p) { b->Input(p, clock.Now()); });
    ba_.SetReceiver([this](std::span<Packet> p) { a->Input(p, clock.Now()); });
  }

  // The cores reset their peers as they close, after the test's locals are
  // gone: drop the test's link hooks first, they may point at those locals.
  ~TcpPair() {
    ab_.SetOptions({});
    ba_.SetOptions({});
  }

  Time now() const { return clock.Now(); }
  TcpLayer& ta() { return a->tcp(); }
  TcpLayer& tb() { return b->tcp(); }
  copse::testing::PacketLink& ab() { return ab_; }
  copse::testing::PacketLink& ba() { return ba_; }
  void Configure(const TcpConfig& c) {
    ta().Configure(c);
    tb().Configure(c);
  }

  // Moves time to the next event (at most max_step ahead) and runs it.
  void Step(Duration max_step = std::chrono::milliseconds(100)) {
    std::optional<Time> next;
    for (auto t : {a->NextDeadline(), b->NextDeadline(), ab_.NextDeadline(), ba_.NextDeadline()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    Time to = clock.Now() + max_step;
    if (next) to = std::min(to, std::max(*next, clock.Now()));
    if (to > clock.Now()) clock.Advance(to - clock.Now());
    Time now = clock.Now();
    ab_.Poll(now);
    ba_.Poll(now);
    a->OnTimers(now);
    b->OnTimers(now);
    for (auto* app : apps) app->Run(now);
  }

  // Runs until done() or until limit of fake time has passed.
  bool RunUntil(const std::function<bool()>& done, Duration limit) {
    Time end = clock.Now() + limit;
    while (!done()) {
      if (clock.Now() >= end) return false;
      Step();
    }
    return true;
  }
  void RunFor(Duration d) {
    Time end = clock.Now() + d;
    while (clock.Now() < end) Step(std::min<Duration>(end - clock.Now(), std::chrono::milliseconds(100)));
  }

  // Connects a to b:port and returns both ends once established.
  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> Connect(uint16_t port = 80) {
    auto l = tb().Listen(port);
    if (!l) return {};
    auto c = ta().Connect(AddrPort{b->LocalAddr(), port}, clock.Now());
    if (!c) return {};
    std::shared_ptr<TcpConn> s;
    RunUntil([&] { return (s = (*l)->Accept()) != nullptr && (*c)->connected(); },
             std::chrono::seconds(30));
    (*l)->Close(clock.Now());
    return {*c, s};
  }

  copse::testing::FakeClock clock;
  std::vector<App*> apps;

 private:
  copse::testing::PacketLink ab_;
  copse::testing::PacketLink ba_;

 public:
  std::unique_ptr<Core> a;
  std::unique_ptr<Core> b;
};

}  // namespace copse::netstack::testing
