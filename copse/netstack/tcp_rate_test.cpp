// The delivery-rate sampler: its samples are what BBR's model is made of,
// so intervals, app-limited marks and loss counts must be exact.
#include "copse/netstack/tcp_rate.hpp"

#include <gtest/gtest.h>

#include "copse/testing/fake_clock.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSeg = 1000;

struct Sampler {
  copse::testing::FakeClock clock;
  RateSampler s;
  uint32_t inflight = 0;
  uint32_t next = 0;
  void Send(int n) {
    for (int i = 0; i < n; ++i) {
      s.OnSent(next, kSeg, inflight, clock.Now());
      next += kSeg;
      inflight += kSeg;
    }
  }
  RateSample Ack(uint32_t left, uint32_t right, Duration min_rtt = 100ms) {
    s.OnDelivered(left, right, clock.Now());
    inflight -= right - left;
    return s.Generate(min_rtt);
  }
};

TEST(RateSampler, RateIsDeliveredOverTheLongerOfSendAndAckIntervals) {
  Sampler t;
  t.Send(4);  // at 0, nothing in flight before: the interval starts now
  t.clock.Advance(100ms);
  auto rs = t.Ack(0, kSeg);
  ASSERT_TRUE(rs.has_data);
  EXPECT_EQ(rs.delivered, kSeg);
  EXPECT_EQ(rs.interval, 100ms);
  EXPECT_DOUBLE_EQ(rs.delivery_rate, 10000);
  EXPECT_EQ(rs.tx_in_flight, kSeg);

  t.Send(1);  // segment 4 at 100 ms: its snapshot is (1000 delivered, at 100 ms)
  for (int i = 1; i < 4; ++i) {
    t.clock.Advance(10ms);
    t.Ack(i * kSeg, (i + 1) * kSeg);
  }
  t.clock.Advance(70ms);
  rs = t.Ack(4 * kSeg, 5 * kSeg);
  // 4000 bytes since the snapshot; sent 100 ms after the first segment
  // and acknowledged 100 ms after the snapshot.
  EXPECT_EQ(rs.prior_delivered, kSeg);
  EXPECT_EQ(rs.delivered, 4 * kSeg);
  EXPECT_EQ(rs.send_elapsed, 100ms);
  EXPECT_EQ(rs.ack_elapsed, 100ms);
  EXPECT_DOUBLE_EQ(rs.delivery_rate, 40000);
  EXPECT_EQ(t.s.delivered(), 5 * kSeg);

  // A sample over less than the minimum RTT is compressed ACKs, not rate.
  t.Send(2);
  t.clock.Advance(100ms);
  t.Ack(5 * kSeg, 6 * kSeg);
  t.clock.Advance(1ms);
  rs = t.Ack(6 * kSeg, 7 * kSeg, 200ms);
  EXPECT_TRUE(rs.has_data);
  EXPECT_EQ(rs.delivery_rate, 0);

  // An ACK that delivers nothing new gives no sample, and a range covering
  // part of a segment does not deliver it.
  t.Send(1);
  EXPECT_FALSE(t.Ack(0, kSeg).has_data);
  EXPECT_FALSE(t.Ack(7 * kSeg, 7 * kSeg + 500).has_data);
  EXPECT_EQ(t.s.delivered(), 7 * kSeg);
}

TEST(RateSampler, AppLimitedMarksLastUntilTheBubbleIsDelivered) {
  Sampler t;
  t.Send(2);
  t.s.MarkAppLimited(t.inflight);  // the application had nothing more
  t.Send(2);                        // written later: sent inside the bubble
  t.clock.Advance(100ms);
  EXPECT_FALSE(t.Ack(0, kSeg).is_app_limited) << "sent before the mark";
  EXPECT_FALSE(t.Ack(kSeg, 2 * kSeg).is_app_limited);
  EXPECT_TRUE(t.s.app_limited()) << "the bubble's last byte is not delivered yet";
  EXPECT_TRUE(t.Ack(2 * kSeg, 3 * kSeg).is_app_limited);
  EXPECT_FALSE(t.s.app_limited());
  t.Send(1);
  t.clock.Advance(100ms);
  EXPECT_TRUE(t.Ack(3 * kSeg, 4 * kSeg).is_app_limited);
  EXPECT_FALSE(t.Ack(4 * kSeg, 5 * kSeg).is_app_limited) << "sent after the bubble";
}

TEST(RateSampler, LossAndSackCountEachSegmentOnceUntilItIsSentAgain) {
  Sampler t;
  t.Send(6);
  t.clock.Advance(100ms);
  // Segment 0 is lost; 1..5 arrive and are SACKed, one ACK each.
  for (int i = 1; i < 6; ++i) t.Ack(i * kSeg, (i + 1) * kSeg);
  std::vector<LostPacket> lost;
  auto note = [&](const LostPacket& p) { lost.push_back(p); };
  t.s.OnLost(0, 6 * kSeg, note);  // only segment 0 is neither delivered nor lost
  t.s.OnLost(0, 6 * kSeg, note);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].size, kSeg);
  EXPECT_EQ(lost[0].tx_in_flight, kSeg);
  EXPECT_EQ(lost[0].lost, kSeg);
  EXPECT_EQ(t.s.lost(), kSeg);

  // The retransmission can be lost again, and when it arrives the
  // cumulative ACK over the SACKed segments delivers only it.
  t.inflight = 0;
  t.s.OnSent(0, kSeg, t.inflight, t.clock.Now());
  t.s.OnLost(0, kSeg, note);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[1].lost, kSeg) << "lost since the retransmission left";
  t.s.OnSent(0, kSeg, 0, t.clock.Now());
  t.clock.Advance(100ms);
  auto rs = t.Ack(0, 6 * kSeg);
  EXPECT_EQ(t.s.delivered(), 6 * kSeg);
  EXPECT_EQ(rs.delivered, kSeg) << "the others were delivered before the retransmission left";
  t.s.Forget(6 * kSeg);
  EXPECT_EQ(t.s.tracked(), 0u);
}

// Each ACK times a round trip by the send clock, to the nanosecond: from
// the newest segment it delivered that left only once (a resent one could
// be answering either of its sends).
TEST(RateSampler, AnAckTimesTheRoundTripOfItsNewestSegmentSentOnce) {
  Sampler t;
  t.Send(2);
  t.clock.Advance(150us);
  t.Send(1);
  t.clock.Advance(230us);
  EXPECT_EQ(t.Ack(0, 3 * kSeg, 0ms).rtt, 230us) << "the newest of the three";

  t.Send(2);  // 3 and 4
  t.clock.Advance(500us);
  t.s.OnSent(3 * kSeg, kSeg, t.inflight, t.clock.Now());  // 3 again
  t.clock.Advance(100us);
  EXPECT_EQ(t.Ack(3 * kSeg, 4 * kSeg, 0ms).rtt, Duration::zero()) << "only the resent segment";
  EXPECT_EQ(t.Ack(4 * kSeg, 5 * kSeg, 0ms).rtt, 600us);
}

// A resend is lost again once a segment sent after it was delivered and
// that segment's round trip (plus the reorder window) has passed since the
// resend left; each is reported once, until it is sent again.
TEST(RateSampler, AResendIsLostAgainOnceALaterSegmentsRoundTripHasPassed) {
  Sampler t;
  t.Send(4);  // 0..3
  t.clock.Advance(100ms);
  t.s.OnSent(0, kSeg, t.inflight, t.clock.Now());  // 0 again
  t.clock.Advance(10ms);
  t.Send(1);  // 4
  std::vector<uint32_t> lost;
  auto note = [&](uint32_t left, uint32_t right) {
    EXPECT_EQ(right - left, kSeg);
    lost.push_back(left);
  };
  t.clock.Advance(100ms);
  t.Ack(4 * kSeg, 5 * kSeg, 0ms);  // 4 arrives after 100 ms: sent after the resend
  t.s.OnLostRetransmissions(0, 5 * kSeg, t.clock.Now(), 20ms, note);
  EXPECT_TRUE(lost.empty()) << "the resend left 110 ms ago, within 100 ms + 20 ms";
  t.clock.Advance(15ms);
  t.s.OnLostRetransmissions(0, 5 * kSeg, t.clock.Now(), 20ms, note);
  ASSERT_EQ(lost, std::vector<uint32_t>{0}) << "segments 1..3 were never resent";
  t.s.OnLostRetransmissions(0, 5 * kSeg, t.clock.Now(), 20ms, note);
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_EQ(t.s.lost(), kSeg);
}

// A resend delivered sooner than any round trip was its earlier copy's
// delivery, not its own: it must not shorten the wait for other resends.
TEST(RateSampler, AResendDeliveredByItsEarlierCopyDoesNotHurryTheLostTest) {
  Sampler t;
  t.Send(3);  // 0..2
  t.clock.Advance(100ms);
  t.Ack(2 * kSeg, 3 * kSeg, 0ms);  // 2: a round trip of 100 ms
  t.s.OnSent(0, kSeg, t.inflight, t.clock.Now());  // 0 again: it was lost
  t.clock.Advance(1ms);
  t.s.OnSent(kSeg, kSeg, t.inflight, t.clock.Now());  // 1 again: it was only late
  t.clock.Advance(4ms);
  t.Ack(kSeg, 2 * kSeg, 0ms);  // 1's first copy arrives
  std::vector<uint32_t> lost;
  auto note = [&](uint32_t left, uint32_t) { lost.push_back(left); };
  t.clock.Advance(30ms);
  t.s.OnLostRetransmissions(0, 3 * kSeg, t.clock.Now(), 20ms, note);
  EXPECT_TRUE(lost.empty()) << "0's resend left 35 ms ago: no round trip has passed";
}

}  // namespace
}  // namespace copse::netstack
