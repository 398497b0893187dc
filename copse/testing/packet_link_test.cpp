// The in-memory link: its impairments must really happen (or tests built on
// it prove nothing) and a seed must replay exactly.
#include "copse/testing/packet_link.hpp"

#include <gtest/gtest.h>

#include "copse/testing/fake_clock.hpp"

namespace copse::testing {
namespace {

using namespace std::chrono_literals;

// Sends n one-byte packets numbered 0..n-1, one per millisecond, and returns
// the numbers in the order they arrived.
std::vector<int> Arrivals(LinkOptions opts, int n) {
  FakeClock clock;
  PacketLink link(std::move(opts), [&] { return clock.Now(); });
  std::vector<int> got;
  link.SetReceiver([&](std::span<Packet> p) {
    for (auto& x : p) got.push_back(x->data()[0] | (x->data()[1] << 8));
  });
  for (int i = 0; i < n; ++i) {
    Packet p = NewPacket();
    p->resize(2);
    p->data()[0] = uint8_t(i);
    p->data()[1] = uint8_t(i >> 8);
    link.Send(std::span<Packet>(&p, 1));
    clock.Advance(1ms);
    link.Poll(clock.Now());
  }
  clock.Advance(1s);
  link.Poll(clock.Now());
  EXPECT_TRUE(link.Idle());
  return got;
}

TEST(PacketLink, ImpairmentsHappenAndReplayBySeed) {
  const int n = 2000;
  {
    SCOPED_TRACE("clean link: everything, in order, after the delay");
    FakeClock clock;
    PacketLink link({.delay = 10ms}, [&] { return clock.Now(); });
    int got = 0;
    link.SetReceiver([&](std::span<Packet> p) { got += int(p.size()); });
    Packet p = NewPacket();
    link.Send(std::span<Packet>(&p, 1));
    EXPECT_EQ(link.NextDeadline(), clock.Now() + 10ms);
    clock.Advance(9ms);
    link.Poll(clock.Now());
    EXPECT_EQ(got, 0);
    clock.Advance(1ms);
    link.Poll(clock.Now());
    EXPECT_EQ(got, 1);
  }
  auto lossy = Arrivals({.loss = 0.1, .seed = 5}, n);
  EXPECT_NEAR(double(lossy.size()), n * 0.9, n * 0.03);
  EXPECT_TRUE(std::is_sorted(lossy.begin(), lossy.end()));

  auto dup = Arrivals({.duplicate = 0.1, .seed = 5}, n);
  EXPECT_NEAR(double(dup.size()), n * 1.1, n * 0.03);

  auto reordered = Arrivals({.reorder = 0.2, .delay = 1ms, .reorder_delay = 5ms, .seed = 5}, n);
  EXPECT_EQ(reordered.size(), std::size_t(n));
  int inversions = 0;
  for (std::size_t i = 1; i < reordered.size(); ++i) inversions += reordered[i] < reordered[i - 1];
  EXPECT_GT(inversions, n / 10);

  LinkOptions all{.loss = 0.05, .duplicate = 0.05, .reorder = 0.1, .delay = 2ms, .seed = 42};
  EXPECT_EQ(Arrivals(all, n), Arrivals(all, n)) << "same seed, same run";
  all.seed = 43;
  auto other = Arrivals(all, n);
  all.seed = 42;
  EXPECT_NE(Arrivals(all, n), other);

  auto picked = Arrivals({.drop_if = [](uint64_t i, const PacketBuf&) { return i == 3; }}, 6);
  EXPECT_EQ(picked, (std::vector<int>{0, 1, 2, 4, 5}));
}

// A rate-limited link is a bottleneck: arrivals are spaced by the packet's
// transmission time, the queue in front of it holds at most its limit, and
// what does not fit is dropped at the tail.
TEST(PacketLink, BottleneckPacesAndBoundsItsQueue) {
  struct Case {
    const char* name;
    std::size_t queue_limit;
    int burst;         // packets of 1000 bytes sent at once
    int want_arrived;  // of them
  };
  const Case cases[] = {
      {"deep queue takes the whole burst", 0, 50, 50},
      {"queue of 10 packets keeps 10", 10000, 50, 10},
      {"queue smaller than a packet keeps none", 999, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // 1 MB/s: a 1000-byte packet takes 1 ms to cross.
    PacketLink link({.delay = 10ms, .rate = 1e6, .queue_limit = c.queue_limit}, [&] { return clock.Now(); });
    std::vector<Duration> arrivals;
    Time start = clock.Now();
    link.SetReceiver([&](std::span<Packet> p) { arrivals.push_back(clock.Now() - start); });
    for (int i = 0; i < c.burst; ++i) {
      Packet p = NewPacket();
      p->resize(1000);
      link.Send(std::span<Packet>(&p, 1));
    }
    EXPECT_EQ(link.Stats().queue_dropped, uint64_t(c.burst - c.want_arrived));
    if (c.queue_limit) EXPECT_LE(link.MaxQueued(), c.queue_limit);
    while (auto t = link.NextDeadline()) {
      clock.Advance(*t - clock.Now());
      link.Poll(clock.Now());
    }
    ASSERT_EQ(arrivals.size(), std::size_t(c.want_arrived));
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      EXPECT_EQ(arrivals[i], 10ms + (i + 1) * 1ms) << "packet " << i;
    }
    EXPECT_EQ(link.QueuedBytes(clock.Now()), 0u);
  }

  // Offered at twice the rate for a second, the link delivers its rate and
  // the queue drains as soon as the sender stops.
  FakeClock clock;
  PacketLink link({.rate = 1e6, .queue_limit = 100000}, [&] { return clock.Now(); });
  std::size_t bytes = 0;
  link.SetReceiver([&](std::span<Packet> p) { bytes += p[0]->size(); });
  for (int i = 0; i < 2000; ++i) {
    Packet p = NewPacket();
    p->resize(1000);
    link.Send(std::span<Packet>(&p, 1));
    clock.Advance(500us);
    link.Poll(clock.Now());
  }
  EXPECT_NEAR(double(bytes), 1e6, 1e3);
  EXPECT_GT(link.Stats().queue_dropped, 800u);
  EXPECT_LE(link.MaxQueued(), 100000u);
  clock.Advance(200ms);
  link.Poll(clock.Now());
  EXPECT_TRUE(link.Idle());
  EXPECT_EQ(link.QueuedBytes(clock.Now()), 0u);
}

}  // namespace
}  // namespace copse::testing
