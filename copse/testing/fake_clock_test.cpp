#include "copse/testing/fake_clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace copse::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersRunInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  const Time t0 = clock.Now();
  std::string order;
  clock.After(30ms, [&] { order += "c"; });
  clock.After(10ms, [&] { order += "a"; });
  auto dropped = clock.After(20ms, [&] { order += "x"; });
  clock.After(10ms, [&] {
    order += "b";  // same deadline as "a": set later, runs later
    EXPECT_EQ(clock.Now(), t0 + 10ms);
    // Set from a timer for a moment inside this advance: runs in it too.
    clock.After(5ms, [&] { order += "d"; });
  });
  EXPECT_TRUE(clock.Cancel(dropped));
  EXPECT_FALSE(clock.Cancel(dropped));

  clock.Advance(9ms);
  EXPECT_EQ(order, "");
  clock.Advance(21ms);
  EXPECT_EQ(order, "abdc");
  EXPECT_EQ(clock.Now(), t0 + 30ms);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace copse::testing
