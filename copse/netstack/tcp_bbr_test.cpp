// BBR through a bottleneck on a fake clock: its phases, the rate it finds,
// the queue it keeps, and its behaviour under random loss next to CUBIC's.
#include "copse/netstack/tcp_bbr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "copse/netstack/testing/flow_sim.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::testing::LinkOptions;
using testing::FlowSim;

double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// A bottleneck of rate bytes/s with the RTT split evenly between the ways.
std::pair<LinkOptions, LinkOptions> Path(double rate, Duration rtt, std::size_t queue, double loss = 0) {
  return {LinkOptions{.loss = loss, .delay = rtt / 2, .rate = rate, .queue_limit = queue}, LinkOptions{.delay = rtt / 2}};
}

Bbr& BbrOf(FlowSim& sim) { return static_cast<Bbr&>(sim.cc()); }

TEST(Bbr, PassesThroughItsPhasesOnACleanPath) {
  auto [fwd, back] = Path(1.25e6, 40ms, 200000);
  FlowSim sim(fwd, back);
  sim.Start(CcAlgorithm::Bbr);
  std::vector<BbrState> seen;
  sim.on_ack = [&](const AckEvent&) {
    BbrState s = BbrOf(sim).state();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
  };
  sim.RunFor(12s);
  std::vector<std::string> names;
  for (auto s : seen) names.push_back(BbrStateName(s));
  SCOPED_TRACE(::testing::PrintToString(names));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], BbrState::Startup);
  EXPECT_EQ(seen[1], BbrState::Drain);
  // Drain ends with the queue gone, so DOWN may hand over to CRUISE at once.
  EXPECT_TRUE(seen[2] == BbrState::ProbeBwDown || seen[2] == BbrState::ProbeBwCruise) << BbrStateName(seen[2]);
  for (auto want : {BbrState::ProbeBwDown, BbrState::ProbeBwCruise, BbrState::ProbeBwRefill, BbrState::ProbeBwUp, BbrState::ProbeRtt}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << BbrStateName(want);
  }
  // The cycle runs DOWN, CRUISE, REFILL, UP, DOWN... (ProbeRTT may cut in).
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    if (seen[i + 1] == BbrState::ProbeRtt) continue;
    if (seen[i] == BbrState::ProbeBwRefill) EXPECT_EQ(seen[i + 1], BbrState::ProbeBwUp);
    if (seen[i] == BbrState::ProbeBwUp) EXPECT_EQ(seen[i + 1], BbrState::ProbeBwDown);
  }
  EXPECT_EQ(sim.lost_packets(), 0u);
}

TEST(Bbr, FindsTheBottleneckRateAndKeepsTheQueueSmall) {
  struct Case {
    double rate;  // bytes per second
    Duration rtt;
  };
  const Case cases[] = {{125e3, 100ms}, {1.25e6, 40ms}, {1.25e6, 10ms}, {12.5e6, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate * 8 / 1e6 << " Mbit/s, " << Secs(c.rtt) * 1000 << " ms");
    // A deep buffer: ten times the path's BDP (or 100 packets, at least).
    std::size_t bdp = std::size_t(c.rate * Secs(c.rtt));
    auto [fwd, back] = Path(c.rate, c.rtt, std::max<std::size_t>(10 * bdp, 100 * FlowSim::kMss));
    FlowSim sim(fwd, back);
    sim.Start(CcAlgorithm::Bbr);
    sim.RunFor(4s);
    sim.ResetCounts();
    sim.RunFor(8s);
    EXPECT_NEAR(BbrOf(sim).max_bw(), c.rate, 0.1 * c.rate);
    EXPECT_GE(double(sim.delivered_bytes()) / 8.0, 0.9 * c.rate);
    // RTT under load against the path's own (a packet's transmission time
    // included). Below some 40 packets of BDP BBR probes as often as Reno
    // would (every BDP-in-packets rounds), so the queue of its probes is
    // there a good part of the time: there the typical RTT is what counts.
    auto rtts = sim.rtts();
    ASSERT_FALSE(rtts.empty());
    std::sort(rtts.begin(), rtts.end());
    double base = Secs(sim.min_rtt());
    double mean = Secs(std::accumulate(rtts.begin(), rtts.end(), Duration::zero())) / double(rtts.size());
    EXPECT_LE(Secs(rtts[rtts.size() / 2]), 1.25 * base);
    if (bdp >= 40 * FlowSim::kMss) EXPECT_LE(mean, 1.25 * base);
    Duration tx = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(FlowSim::kMss / c.rate));
    EXPECT_LE(BbrOf(sim).min_rtt(), c.rtt + tx + 1ms);
    EXPECT_EQ(sim.lost_packets(), 0u);
  }
}

// Random loss below BBR's threshold is not congestion: BBR keeps nearly
// all of the rate on short and long paths (what BBR v1, which ignores loss,
// keeps), while CUBIC, which backs off on every loss, falls far behind.
TEST(Bbr, KeepsGoingAtRandomLossWhereCubicCollapses) {
  const double rate = 1.25e6;
  for (double loss : {0.001, 0.01}) {
    for (Duration rtt : {10ms, 40ms, 160ms}) {
      SCOPED_TRACE(::testing::Message() << loss * 100 << "% loss, RTT " << rtt.count() / 1000000 << " ms");
      double goodput[2];
      for (auto a : {CcAlgorithm::Bbr, CcAlgorithm::Cubic}) {
        auto [fwd, back] = Path(rate, rtt, std::max<std::size_t>(std::size_t(rate * Secs(rtt)), 64000), loss);
        fwd.seed = 11;
        FlowSim sim(fwd, back);
        sim.Start(a);
        sim.RunFor(4s);
        sim.ResetCounts();
        sim.RunFor(20s);
        goodput[a == CcAlgorithm::Bbr ? 0 : 1] = double(sim.delivered_bytes()) / 20.0;
      }
      EXPECT_GE(goodput[0], 0.85 * rate);
      if (loss >= 0.01 && rtt >= 40ms) EXPECT_LT(goodput[1], 0.5 * goodput[0]) << "CUBIC " << goodput[1] << " B/s";
    }
  }
}

// Samples taken while the application leaves the path idle say nothing of
// its capacity: BBR must not conclude the pipe is full, nor slow down.
TEST(Bbr, StaysInStartupWhileApplicationLimited) {
  auto [fwd, back] = Path(1.25e6, 40ms, 200000);
  FlowSim sim(fwd, back);
  sim.Start(CcAlgorithm::Bbr);
  double first_rate = sim.cc().pacing_rate();
  for (int i = 0; i < 30; ++i) {
    sim.SetAppBudget(10 * FlowSim::kMss);  // 10 kB every 100 ms: a tenth of the link
    sim.RunFor(100ms);
  }
  EXPECT_EQ(BbrOf(sim).state(), BbrState::Startup);
  EXPECT_FALSE(BbrOf(sim).full_bw_reached());
  EXPECT_GE(sim.cc().pacing_rate(), first_rate);
}

}  // namespace
}  // namespace copse::netstack
