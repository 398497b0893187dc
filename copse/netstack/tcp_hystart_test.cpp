// HyStart++: when slow start gives way to Conservative Slow Start, when it
// goes back, and when it ends; then through CUBIC over a deep buffer.
#include "copse/netstack/tcp_hystart.hpp"

#include <gtest/gtest.h>

#include "copse/netstack/tcp_cubic.hpp"
#include "copse/netstack/testing/flow_sim.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using Phase = HyStart::Phase;

constexpr uint32_t kMss = 1000;

// Feeds rounds of ACKs, each round's RTT samples all equal to its entry
// (samples ACKs per round); returns the phase after each round and the
// growth of the last ACK.
struct Run {
  std::vector<Phase> phases;
  uint32_t last_growth = 0;
};
Run Feed(HyStart& h, const std::vector<Duration>& rounds, int samples = 8, uint32_t acked = kMss) {
  Run r;
  for (Duration rtt : rounds) {
    for (int i = 0; i < samples; ++i) r.last_growth = h.OnAck(acked, rtt, i == 0, kMss);
    r.phases.push_back(h.phase());
  }
  return r;
}

TEST(HyStart, LeavesSlowStartOnARisingRoundMinimum) {
  const auto ss = Phase::SlowStart, css = Phase::Css, done = Phase::Done;
  struct Case {
    const char* name;
    std::vector<Duration> rounds;
    int samples;
    std::vector<Phase> want;
  };
  const Case cases[] = {
      {"flat RTT stays in slow start", {50ms, 50ms, 50ms}, 8, {ss, ss, ss}},
      // Threshold: a round's minimum over 8, within [4, 16] ms.
      {"rise of 6 ms over 40 ms (threshold 5 ms)", {40ms, 46ms}, 8, {ss, css}},
      {"rise of 5 ms over 40 ms is not above it", {40ms, 44ms}, 8, {ss, ss}},
      {"small RTTs use the 4 ms floor", {8ms, 11ms, 15ms}, 8, {ss, ss, css}},
      {"large RTTs use the 16 ms ceiling", {400ms, 415ms, 431ms}, 8, {ss, ss, css}},
      {"too few samples decide nothing", {40ms, 60ms}, 7, {ss, ss}},
      {"RTT back below the baseline: slow start again", {40ms, 50ms, 45ms}, 8, {ss, css, ss}},
      {"five rounds of CSS end slow start", {40ms, 50ms, 50ms, 50ms, 50ms, 50ms, 50ms}, 8,
       {ss, css, css, css, css, css, done}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HyStart h(true);
    EXPECT_EQ(Feed(h, c.rounds, c.samples).phases, c.want);
  }
}

TEST(HyStart, GrowthIsAckedBytesCappedWithoutPacingAndQuarteredInCss) {
  HyStart paced(true), unpaced(false);
  EXPECT_EQ(paced.OnAck(20 * kMss, 10ms, true, kMss), 20 * kMss);
  EXPECT_EQ(unpaced.OnAck(20 * kMss, 10ms, true, kMss), HyStart::kUnpacedAckLimit * kMss);
  HyStart h(true);
  auto r = Feed(h, {40ms, 50ms, 50ms}, 8, 4 * kMss);
  ASSERT_EQ(r.phases.back(), Phase::Css);
  EXPECT_EQ(r.last_growth, kMss);
  h.Stop();
  EXPECT_EQ(h.OnAck(kMss, 10ms, true, kMss), 0u);
  EXPECT_EQ(h.phase(), Phase::Done);
}

// Over a buffer ten times the path's BDP, slow start without HyStart++
// doubles until the queue overflows; with it, CUBIC sees the queue build
// and ends slow start, through Conservative Slow Start, before any loss.
TEST(HyStart, CubicLeavesItsFirstSlowStartBeforeTheDeepBufferOverflows) {
  // 10 Mbit/s, 40 ms RTT: a BDP of 50 kB.
  testing::FlowSim sim({.delay = 20ms, .rate = 1.25e6, .queue_limit = 500000}, {.delay = 20ms});
  sim.Start(CcAlgorithm::Cubic);
  std::vector<HyStart::Phase> phases;
  std::optional<uint64_t> lost_when_done;
  sim.on_ack = [&](const AckEvent&) {
    auto phase = static_cast<CubicControl&>(sim.cc()).hystart().phase();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == HyStart::Phase::Done && !lost_when_done) lost_when_done = sim.lost_packets();
  };
  sim.RunFor(2s);
  EXPECT_EQ(phases, (std::vector<HyStart::Phase>{Phase::SlowStart, Phase::Css, Phase::Done}));
  ASSERT_TRUE(lost_when_done);
  EXPECT_EQ(*lost_when_done, 0u);
  EXPECT_LT(sim.cc().ssthresh(), 500000u + 50000u);
}

}  // namespace
}  // namespace copse::netstack
