#include "copse/base/loop_clock.hpp"

#include <gtest/gtest.h>

namespace copse {
namespace {

using std::chrono::seconds;

struct TickCase {
  int taken_at;  // seconds after the start
  bool due;
  int next;  // the next tick afterwards
};

// A ticker of 10 s: a late take drops the ticks it missed and stays on the
// period's grid.
TEST(Ticker, KeepsOnePendingTickAndDropsTheMissedOnes) {
  const Time start{};
  Ticker t(start, seconds(10));
  EXPECT_EQ(t.next(), start + seconds(10));
  const TickCase steps[] = {{9, false, 10}, {10, true, 20}, {20, true, 30}, {57, true, 60}, {59, false, 60}, {60, true, 70}};
  for (const auto& c : steps) {
    SCOPED_TRACE(testing::Message() << "taken at " << c.taken_at << " s");
    EXPECT_EQ(t.Take(start + seconds(c.taken_at)), c.due);
    EXPECT_EQ(t.next(), start + seconds(c.next));
  }
}

}  // namespace
}  // namespace copse
