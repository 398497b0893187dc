// The congestion controls inside the stack: two stacks through a
// rate-limited link on a fake clock, one sending as fast as it may.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>

#include "copse/netstack/tcp_bbr.hpp"
#include "copse/netstack/tcp_segment.hpp"
#include "copse/netstack/testing/tcp_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::testing::LinkOptions;
using testing::App;
using testing::Pattern;
using testing::TcpPair;


// a sends to b for the whole run through a bottleneck of rate bytes/s
// (the RTT split evenly between the ways); b reads everything.
struct Bulk {
  Bulk(CcAlgorithm cc, double rate, Duration rtt, std::size_t queue, double loss = 0, bool cubic_pacing = true,
       uint64_t seed = 3)
      : p(LinkOptions{.loss = loss, .delay = rtt / 2, .rate = rate, .queue_limit = queue, .seed = seed},
          LinkOptions{.delay = rtt / 2}, false, 1280, seed) {
    TcpConfig cfg;
    cfg.congestion_control = cc;
    cfg.cubic_pacing = cubic_pacing;
    // The one peer's part as large as the budget: an unbounded queue lets
    // the window grow past the 4 MiB a ring of a 6 MiB part may reach, and
    // these cases are about the window, not the ring.
    cfg.peer_buf_max = cfg.stack_buf_max;
    p.Configure(cfg);
    std::tie(c, s) = p.Connect();
    sender = std::make_unique<App>(c, Pattern(std::size_t(rate * 16) + (1 << 20), 1));
    receiver = std::make_unique<App>(s, std::vector<uint8_t>{});
    p.apps = {sender.get(), receiver.get()};
  }
  // Bytes received during d.
  std::size_t Receive(Duration d, const std::function<void()>& each_step = {}) {
    std::size_t before = receiver->in.size();
    Time end = p.now() + d;
    while (p.now() < end) {
      p.Step(std::min<Duration>(end - p.now(), 100ms));
      if (each_step) each_step();
    }
    return receiver->in.size() - before;
  }
  const Bbr& bbr() const { return dynamic_cast<const Bbr&>(*c->congestion()); }

  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::unique_ptr<App> sender, receiver;
};

TEST(TcpCongestion, BbrFindsTheBottleneckThroughItsPhasesWithASmallQueue) {
  // 10 Mbit/s, 40 ms: a BDP of 50 kB, in front of a buffer of 500 kB.
  const double rate = 1.25e6;
  const std::size_t bdp = 50000;
  Bulk b(CcAlgorithm::Bbr, rate, 40ms, 10 * bdp);
  ASSERT_TRUE(b.c && b.s);
  std::vector<BbrState> seen;
  double queued = 0;
  int steps = 0;
  auto watch = [&] {
    BbrState st = b.bbr().state();
    if (seen.empty() || seen.back() != st) seen.push_back(st);
  };
  b.Receive(4s, watch);
  std::size_t got = b.Receive(8s, [&] {
    watch();
    queued += double(b.p.ab().QueuedBytes(b.p.now()));
    ++steps;
  });
  std::vector<std::string> names;
  for (auto st : seen) names.push_back(BbrStateName(st));
  SCOPED_TRACE(::testing::PrintToString(names));
  for (auto want : {BbrState::Startup, BbrState::Drain, BbrState::ProbeBwDown, BbrState::ProbeBwCruise,
                    BbrState::ProbeBwRefill, BbrState::ProbeBwUp, BbrState::ProbeRtt}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << BbrStateName(want);
  }
  EXPECT_EQ(seen.front(), BbrState::Startup);
  // Rate: of the link's IP bytes some 4% are headers.
  EXPECT_NEAR(b.bbr().max_bw(), rate * 0.96, 0.1 * rate);
  EXPECT_GE(double(got) / 8.0, 0.85 * rate);
  // RTT under load = min RTT + queue / rate: the mean queue within a
  // quarter of the BDP keeps it within 1.25 x.
  EXPECT_LE(queued / steps, 0.25 * double(bdp));
  EXPECT_EQ(b.p.ab().Stats().queue_dropped, 0u);
}

// Random loss below BBR's loss threshold, on data and ACKs alike: BBR keeps
// most of the link (each retransmission in flight again, not lost again)
// while CUBIC, which backs off on every loss, falls far behind.
TEST(TcpCongestion, BbrKeepsGoingAtRandomLossWhereCubicCollapses) {
  struct Case {
    double rate;
    Duration rtt;
    std::size_t queue;
    uint64_t seed;
  };
  const Case cases[] = {
      {1.25e6, 80ms, 200000, 3},
      {12.5e6, 40ms, 500000, 3},
      // Startup overshoots into the queue and ends in a timeout: the window
      // must come back once the timeout's resending is done.
      {12.5e6, 40ms, 500000, 4},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << cs.rate * 8 / 1e6 << " Mbit/s, seed " << cs.seed);
    std::size_t got[2];
    for (auto cc : {CcAlgorithm::Bbr, CcAlgorithm::Cubic}) {
      SCOPED_TRACE(CcAlgorithmName(cc));
      Bulk b(cc, cs.rate, cs.rtt, cs.queue, 0.01, true, cs.seed);
      b.p.ba().SetOptions(LinkOptions{.loss = 0.01, .delay = cs.rtt / 2, .seed = cs.seed + 100});
      ASSERT_TRUE(b.c && b.s);
      b.Receive(4s);
      got[cc == CcAlgorithm::Bbr ? 0 : 1] = b.Receive(6s);
      EXPECT_TRUE(std::equal(b.receiver->in.begin(), b.receiver->in.end(), b.sender->out.begin()));
    }
    // (Taking each retransmission as lost again, or keeping the window of a
    // timeout, BBR fell to a fifth or less.)
    EXPECT_GE(double(got[0]) / 6.0, 0.45 * cs.rate);
    EXPECT_LT(got[1], got[0] / 2) << "CUBIC moved " << got[1] << " bytes";
  }
}

// With pacing the window leaves spread over the round trip; without, it
// leaves in one burst as the ACKs of the last one come back.
TEST(TcpCongestion, PacingSpreadsAWindowOverTheRoundTrip) {
  struct Case {
    const char* name;
    CcAlgorithm cc;
    bool cubic_pacing;
    bool spread;
  };
  const Case cases[] = {
      {"bbr", CcAlgorithm::Bbr, true, true},
      {"paced cubic", CcAlgorithm::Cubic, true, true},
      {"unpaced cubic", CcAlgorithm::Cubic, false, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // 100 Mbit/s over 50 ms: the window, not the link, sets the pace.
    Bulk b(cs.cc, 12.5e6, 50ms, 0, 0, cs.cubic_pacing);
    ASSERT_TRUE(b.c && b.s);
    b.Receive(3s);
    // Count data segments leaving a per millisecond over one second.
    std::map<int64_t, int> per_ms;
    Time start = b.p.now();
    LinkOptions spy{.delay = 25ms, .rate = 12.5e6};
    spy.drop_if = [&](uint64_t, const PacketBuf& pkt) {
      if (pkt.size() > 200) ++per_ms[std::chrono::duration_cast<std::chrono::milliseconds>(b.p.now() - start).count()];
      return false;
    };
    b.p.ab().SetOptions(spy);
    b.Receive(1s);
    int total = 0, busiest = 0;
    for (auto [ms, n] : per_ms) {
      total += n;
      busiest = std::max(busiest, n);
    }
    ASSERT_GT(total, 1000);
    // Segments per round trip, and the share of them in the busiest ms.
    double per_rtt = total / 20.0;
    if (cs.spread) {
      // At most a few send quanta at once (a tenth of a window each here).
      EXPECT_LE(busiest, per_rtt / 6) << busiest << " of " << per_rtt;
    } else {
      EXPECT_GT(busiest, per_rtt / 4) << busiest << " of " << per_rtt;
    }
  }
}

// 1% of random loss is below BBR's loss threshold: on short and long paths
// alike BBR keeps nearly all of the link, as BBR v1 (which ignores loss)
// does. (Counted plainly, the chance excess of a few losses in one flight
// ended Startup early and cut the long-term bound at every probe, to a
// sixth of the link at 160 ms; a timeout at 200 ms with a 160 ms RTT fired
// whenever a queue built; and a lost resend, taken as a flight mostly lost,
// cut the bound to a few segments.)
TEST(TcpCongestion, BbrKeepsTheLinkAtOnePercentRandomLossShortAndLong) {
  const double rate = 12.5e6;
  for (Duration rtt : {10ms, 40ms, 160ms}) {
    SCOPED_TRACE(::testing::Message() << "RTT " << rtt.count() / 1000000 << " ms");
    const auto bdp = std::size_t(rate * std::chrono::duration<double>(rtt).count());
    Bulk b(CcAlgorithm::Bbr, rate, rtt, std::max<std::size_t>(bdp, 64 * 1024), 0.01, true, 5);
    ASSERT_TRUE(b.c && b.s);
    b.Receive(3s);
    const auto timeouts = b.p.ta().stats().timeouts;
    std::size_t got = b.Receive(10s);
    EXPECT_GE(double(got) / 10.0, 0.8 * rate);
    EXPECT_EQ(b.p.ta().stats().timeouts, timeouts);
    EXPECT_TRUE(std::equal(b.receiver->in.begin(), b.receiver->in.end(), b.sender->out.begin()));
  }
}

// At 1% of random loss each way every resend repairs a loss: resending
// what had arrived wastes the link, and each such resend counted as lost
// cuts BBR's bounds. (A recovery that began as the last one ended resent
// all of that one's resends again from the left edge; a resend whose
// earlier copy's ACK came back set RACK's round trip to a few
// milliseconds, so the next resends were found lost within a fraction of a
// round trip; and a receiver whose list of out-of-order blocks was full
// refused even segments that extended a block, each a hole resent later:
// a third to half of all resends went twice.)
TEST(TcpCongestion, EveryResendRepairsALossAtOnePercentRandomLoss) {
  const double rate = 12.5e6;
  for (Duration rtt : {40ms, 160ms}) {
    SCOPED_TRACE(::testing::Message() << "RTT " << rtt.count() / 1000000 << " ms");
    // An unbounded queue: every loss is the link's own, drawn here, so
    // each data segment's fate is known.
    Bulk b(CcAlgorithm::Bbr, rate, rtt, 0, 0, true, 6);
    ASSERT_TRUE(b.c && b.s);
    std::mt19937_64 rng(6);
    std::bernoulli_distribution lose(0.01);
    std::map<uint32_t, bool> arrived;  // by sequence number: whether a copy got through
    uint64_t lost = 0, needless = 0;
    LinkOptions fwd{.delay = rtt / 2, .rate = rate};
    fwd.drop_if = [&](uint64_t, const PacketBuf& pkt) {
      const bool drop = lose(rng);
      auto bytes = std::span<const uint8_t>(pkt.data(), pkt.size());
      auto seg = ParseTcpSegment(bytes.subspan(std::size_t(bytes[0] & 15) * 4));
      if (seg && !seg->payload.empty()) {
        bool& got = arrived[seg->seq];
        if (got) ++needless;
        lost += drop;
        got = got || !drop;
      }
      return drop;
    };
    b.p.ab().SetOptions(fwd);
    b.p.ba().SetOptions(LinkOptions{.loss = 0.01, .delay = rtt / 2, .seed = 106});
    b.Receive(12s);
    EXPECT_GT(lost, 500u);
    EXPECT_LE(needless, lost / 20) << lost << " segments lost, " << needless << " resent needlessly";
    EXPECT_TRUE(std::equal(b.receiver->in.begin(), b.receiver->in.end(), b.sender->out.begin()));
  }
}

// A burst is what the pacing timer's interval lets out at the rate, past the
// 64 KiB that would hold a stream to one such burst per expiry (0.5 Gbit/s
// at a millisecond), within its floor and ceiling.
TEST(TcpCongestion, TheSendQuantumIsATimerIntervalsWorth) {
  const struct {
    double rate;
    uint32_t quantum;
  } cases[] = {
      {1e5, 2 * 1228},           // two segments at least
      {12.5e6, 12500},           // 100 Mbit/s
      {625e6, 512 * 1024},       // 5 Gbit/s: the ceiling
      {250e6, 250000},           // 2 Gbit/s
  };
  for (const auto& c : cases) EXPECT_EQ(SendQuantumFor(c.rate, 1228), c.quantum) << c.rate;
}

}  // namespace
}  // namespace copse::netstack
