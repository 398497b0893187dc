#include "copse/testing/fake_clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace copse::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersRunInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  const Time t0 = clock.now();
  std::string order;
  clock.after(30ms, [&] { order += "c"; });
  clock.after(10ms, [&] { order += "a"; });
  auto dropped = clock.after(20ms, [&] { order += "x"; });
  clock.after(10ms, [&] {
    order += "b";  // same deadline as "a": set later, runs later
    EXPECT_EQ(clock.now(), t0 + 10ms);
    // Set from a timer for a moment inside this advance: runs in it too.
    clock.after(5ms, [&] { order += "d"; });
  });
  EXPECT_TRUE(clock.cancel(dropped));
  EXPECT_FALSE(clock.cancel(dropped));

  clock.advance(9ms);
  EXPECT_EQ(order, "");
  clock.advance(21ms);
  EXPECT_EQ(order, "abdc");
  EXPECT_EQ(clock.now(), t0 + 30ms);
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace copse::testing
