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
  PacketLink link(std::move(opts), [&] { return clock.now(); });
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
    clock.advance(1ms);
    link.Poll(clock.now());
  }
  clock.advance(1s);
  link.Poll(clock.now());
  EXPECT_TRUE(link.idle());
  return got;
}

TEST(PacketLink, ImpairmentsHappenAndReplayBySeed) {
  const int n = 2000;
  {
    SCOPED_TRACE("clean link: everything, in order, after the delay");
    FakeClock clock;
    PacketLink link({.delay = 10ms}, [&] { return clock.now(); });
    int got = 0;
    link.SetReceiver([&](std::span<Packet> p) { got += int(p.size()); });
    Packet p = NewPacket();
    link.Send(std::span<Packet>(&p, 1));
    EXPECT_EQ(link.NextDeadline(), clock.now() + 10ms);
    clock.advance(9ms);
    link.Poll(clock.now());
    EXPECT_EQ(got, 0);
    clock.advance(1ms);
    link.Poll(clock.now());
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

}  // namespace
}  // namespace copse::testing
