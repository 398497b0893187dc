#include <gtest/gtest.h>

#include "copse/wireguard/replay.hpp"

namespace copse::wireguard {
namespace {

constexpr uint64_t kW = ReplayWindow::kWindowBits - 64;  // counters this far back are still accepted

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},           {0, false},          {1, true},
      {5, true},           {3, true},           {3, false},          {2, true},
      {20000, true},       {20000 - kW + 1, true}, {20000 - kW, false},  // just inside / just outside
      {19999, true},       {19999, false},      {4, false},
      {100000, true},      {20000, false},      {99999, true},        // a long jump forgets the old window
      {100000 - kW + 1, true}, {100001, true},  {100000 - kW + 1, false},
      {ReplayWindow::kRejectAfterMessages - 1, true},
      {ReplayWindow::kRejectAfterMessages, false}, {~uint64_t{0}, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "counter=" << s.counter);
    EXPECT_EQ(w.Check(s.counter), s.accepted);
    EXPECT_EQ(w.Accept(s.counter), s.accepted);
  }
}

TEST(ReplayWindow, SlidingOneWordAtATimeKeepsEveryBitHonest) {
  // Every counter in increasing order with a reordering gap of 200, over
  // several turns of the ring: each accepted once, each duplicate refused.
  ReplayWindow w;
  for (uint64_t c = 0; c < 40000; c += 2) ASSERT_TRUE(w.Accept(c)) << c;
  for (uint64_t c = 40000 - 2 * 200 + 1; c < 40000; c += 2) ASSERT_TRUE(w.Accept(c)) << c;
  for (uint64_t c = 40000 - 2 * 200; c < 40000; ++c) ASSERT_FALSE(w.Accept(c)) << c;
}

}  // namespace
}  // namespace copse::wireguard
