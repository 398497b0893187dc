// Many seeded runs of a two-way transfer through links with every mix of
// loss (up to 8%), reordering, duplication and delay, some through a
// bottleneck with a short queue, IPv4 and IPv6, ISNs all over the sequence
// space, under each congestion control: the bytes arrive intact, both ends
// close cleanly and both tables empty out; and one long bulk transfer each
// way through random loss. On the fake clock it takes a few seconds.
#include <gtest/gtest.h>

#include "copse/netstack/testing/tcp_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::testing::LinkOptions;
using testing::App;
using testing::Pattern;
using testing::TcpPair;

TEST(TcpSoak, TransfersSurviveEveryImpairmentMix) {
  for (int run = 0; run < 80; ++run) {
    const CcAlgorithm cc = run < 40 ? CcAlgorithm::Cubic : CcAlgorithm::Bbr;
    const uint64_t seed = 1 + uint64_t(run % 40);
    LinkOptions o;
    o.delay = std::chrono::milliseconds(1 + seed % 30);
    o.loss = 0.002 * double(seed % 50);
    o.reorder = 0.01 * double(seed % 20);
    o.duplicate = 0.01 * double(seed % 7);
    o.seed = seed;
    if (seed % 4 == 3) {
      // From 80 kB/s to 10 MB/s, with a queue of 3 to 30 packets.
      o.rate = 8e4 * double(1 << (seed / 4 % 8));
      o.queue_limit = 4000 * (1 + seed / 4 % 10);
    }
    LinkOptions o2 = o;
    o2.seed = seed + 1000;
    SCOPED_TRACE(::testing::Message() << CcAlgorithmName(cc) << " seed " << seed << " loss " << o.loss << " reorder "
                                    << o.reorder << " duplicate " << o.duplicate << " rate " << o.rate);
    TcpPair p(o, o2, seed % 2 == 0);
    TcpConfig cfg;
    cfg.fixed_isn = uint32_t(seed * 0x9e3779b9u);
    cfg.congestion_control = cc;
    p.Configure(cfg);
    std::shared_ptr<TcpConn> c, s;
    std::tie(c, s) = p.Connect();
    ASSERT_TRUE(c && s);
    App ac(c, Pattern(1 << 20, seed));
    App as(s, Pattern(700000 + seed, seed + 7));
    ac.close_write_when_sent = as.close_write_when_sent = true;
    p.apps = {&ac, &as};
    ASSERT_TRUE(p.RunUntil([&] { return c->at_eof() && s->at_eof(); }, 3000s));
    EXPECT_TRUE(ac.in == as.out);
    EXPECT_TRUE(as.in == ac.out);
    p.RunFor(200s);  // past TIME-WAIT and any last retransmission
    EXPECT_EQ(c->state(), TcpState::Closed);
    EXPECT_EQ(s->state(), TcpState::Closed);
    EXPECT_FALSE(c->error());
    EXPECT_FALSE(s->error());
    EXPECT_EQ(p.ta().connections() + p.tb().connections(), 0u);
  }
}

// One stream carrying 64 MiB each way, BBR at both ends as a tunnel's,
// through a short path that drops 2% and reorders 1% each way: it arrives
// intact and never stands still for seconds. Data both ways puts SACK
// blocks on full data segments.
TEST(TcpSoak, SixtyFourMebibytesEachWayThroughLossAndReorderingNeverStall) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    LinkOptions o;
    o.loss = 0.02;
    o.reorder = 0.01;
    o.delay = 100us;
    o.seed = seed;
    LinkOptions o2 = o;
    o2.seed = seed + 1000;
    TcpPair p(o, o2, false, 1280, seed);
    TcpConfig cfg;
    cfg.congestion_control = CcAlgorithm::Bbr;
    p.Configure(cfg);
    std::shared_ptr<TcpConn> c, s;
    std::tie(c, s) = p.Connect();
    ASSERT_TRUE(c && s);
    constexpr std::size_t kBytes = 64 << 20;
    App ac(c, Pattern(kBytes, seed));
    App as(s, Pattern(kBytes, seed + 7));
    ac.close_write_when_sent = as.close_write_when_sent = true;
    p.apps = {&ac, &as};

    // The longest spell of fake time in which neither end received a byte.
    Time start = p.now(), last_progress = p.now();
    Duration longest{};
    std::size_t seen = 0;
    bool done = p.RunUntil(
        [&] {
          if (ac.in.size() + as.in.size() != seen) {
            seen = ac.in.size() + as.in.size();
            longest = std::max(longest, p.now() - last_progress);
            last_progress = p.now();
          }
          return c->at_eof() && s->at_eof();
        },
        300s);
    longest = std::max(longest, p.now() - last_progress);
    const TcpStats& st = p.ta().stats();
    const TcpStats& st2 = p.tb().stats();
    SCOPED_TRACE(::testing::Message() << "took " << std::chrono::duration<double>(p.now() - start).count()
                                      << " s, longest pause " << std::chrono::duration<double>(longest).count()
                                      << " s, timeouts " << st.timeouts << "+" << st2.timeouts << ", received "
                                      << as.in.size() << " and " << ac.in.size());
    ASSERT_TRUE(done);
    EXPECT_LT(longest, 2s);
    EXPECT_TRUE(ac.in == as.out);
    EXPECT_TRUE(as.in == ac.out);
    // Every segment fit the MTU, SACK blocks and all: a fragment lost
    // costs the whole segment, and its partner holds a reassembly slot.
    EXPECT_EQ(p.a->stats().frag_reassembled + p.b->stats().frag_reassembled, 0u);
  }
}

}  // namespace
}  // namespace copse::netstack
