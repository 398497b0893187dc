// The retransmission timeout drawn from the round-trip estimate.
#include "copse/netstack/tcp_rtt.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;

// RFC 6298 (2.2, 2.3): the first sample sets SRTT to it and RTTVAR to half
// of it; each later one moves RTTVAR a quarter of the way to |SRTT - R|,
// with the SRTT from before, then SRTT an eighth of the way to R.
TEST(RttEstimator, FollowsTheRfcsSmoothing) {
  const struct {
    const char* name;
    std::vector<Duration> samples;
    Duration srtt, rttvar;
  } cases[] = {
      {"first sample", {100ms}, 100ms, 50ms},
      {"a second, larger", {100ms, 200ms}, 112500us, 62500us},
      {"a third, smaller: RTTVAR uses the SRTT from before", {100ms, 200ms, 50ms}, 104687500ns, 62500us},
      {"steady", {80ms, 80ms, 80ms}, 80ms, 22500us},
      {"a sample too short for the clock counts as 1 ms", {0ms}, 1ms, 500us},
  };
  for (const auto& c : cases) {
    RttEstimator e;
    for (Duration r : c.samples) e.Sample(r);
    EXPECT_EQ(e.srtt(), c.srtt) << c.name;
    EXPECT_EQ(e.rttvar(), c.rttvar) << c.name;
  }
}

// The floor bounds the variance term, not the sum: a long path with a
// steady RTT keeps a queue's worth of margin before it times out.
TEST(RttEstimator, TheTimeoutIsTheRoundTripPlusAtLeastTheFloor) {
  const struct {
    Duration sample;
    Duration rto;
  } cases[] = {
      {160ms, 360ms},  // steady and long: RFC 6298's sum would time out at 200 ms
      {1ms, 201ms},
      {60s, 60s},      // at most the ceiling
  };
  for (const auto& c : cases) {
    RttEstimator e;
    for (int i = 0; i < 100; ++i) e.Sample(c.sample);
    EXPECT_EQ(e.Rto(1s, 1s, 200ms, 60s), c.rto) << c.sample.count();
  }
  // A varying RTT: four times its variation, once that is past the floor.
  RttEstimator e;
  for (int i = 0; i < 100; ++i) e.Sample(i % 2 ? 100ms : 300ms);
  EXPECT_EQ(e.Rto(1s, 1s, 200ms, 60s), e.srtt() + 4 * e.rttvar());
  EXPECT_GT(4 * e.rttvar(), 200ms);
  // Before any sample: the initial timeout, or the backed-off one.
  EXPECT_EQ(RttEstimator{}.Rto(3s, 1s, 200ms, 60s), 3s);
}

}  // namespace
}  // namespace copse::netstack
