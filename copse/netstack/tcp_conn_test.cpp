// Two stacks back to back on a fake clock: the connection's behaviour seen
// from outside, under loss, reordering and delay.
#include <gtest/gtest.h>

#include "copse/netstack/checksum.hpp"
#include "copse/netstack/testing/tcp_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::testing::LinkOptions;
using testing::App;
using testing::Pattern;
using testing::TcpPair;
using testing::WithDelay;

TEST(TcpHandshake, NegotiatesOptionsFromTheMtu) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    TcpPair p({}, {}, v6);
    auto [c, s] = p.Connect();
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->state(), TcpState::Established);
    EXPECT_EQ(s->state(), TcpState::Established);
    // 1280 minus IP and TCP headers, minus the 12 bytes of timestamps.
    EXPECT_EQ(c->mss(), (v6 ? 1220 : 1240) - 12);
    EXPECT_TRUE(c->sack_enabled() && s->sack_enabled());
    EXPECT_TRUE(c->ts_enabled() && s->ts_enabled());
    EXPECT_GT(c->snd_wscale(), 0);
    EXPECT_EQ(s->remote(), c->local());
  }
}

TEST(TcpHandshake, InitialSequenceNumbersFollowAKeyedHashPlusAClock) {
  TcpPair p;
  std::vector<uint32_t> isn;
  LinkOptions spy;
  spy.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (seg && seg->has(kTcpSyn)) isn.push_back(seg->seq);
    return true;  // nobody answers: only the SYNs matter here
  };
  p.ab().SetOptions(spy);
  auto dial = [&](uint16_t local_port, uint16_t port) {
    auto c = p.ta().Connect(AddrPort{p.b->LocalAddr(), port}, p.now(), local_port);
    ASSERT_TRUE(c);
    (*c)->Abort(p.now());
  };
  dial(40000, 80);
  p.RunFor(1s);
  dial(40000, 80);  // the same pair a second later: 250,000 ticks of 4 us on
  dial(40001, 80);  // another pair at the same moment: unrelated
  ASSERT_EQ(isn.size(), 3u);
  EXPECT_EQ(isn[1] - isn[0], 250000u);
  EXPECT_NE(isn[2], isn[1]);
  // Another stack has another secret.
  TcpPair q;
  std::vector<uint32_t> other;
  spy.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (seg && seg->has(kTcpSyn)) other.push_back(seg->seq);
    return true;
  };
  q.clock.Advance(p.now() - q.now());
  q.ab().SetOptions(spy);
  auto c = q.ta().Connect(AddrPort{q.b->LocalAddr(), 80}, q.now(), 40000);
  ASSERT_TRUE(c);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0], isn[1]);
}

TEST(TcpHandshake, ClosedPortRefusesAndSynsBackOffUntilTimeout) {
  TcpPair p;
  auto c = p.ta().Connect(AddrPort{p.b->LocalAddr(), 81}, p.now());
  ASSERT_TRUE(c);
  p.RunUntil([&] { return (*c)->state() == TcpState::Closed; }, 10s);
  ASSERT_TRUE((*c)->error());
  EXPECT_EQ((*c)->error()->kind(), ErrorKind::Refused);
  EXPECT_EQ((*c)->error()->message(), "connection refused");

  // Into a black hole: SYNs at 0, 1, 3, 7, ... seconds, then a timeout.
  std::vector<Time> syns;
  LinkOptions drop;
  drop.drop_if = [&](uint64_t, const PacketBuf&) {
    syns.push_back(p.now());
    return true;
  };
  p.ab().SetOptions(drop);
  Time start = p.now();
  auto d = p.ta().Connect(AddrPort{p.b->LocalAddr(), 81}, p.now());
  p.RunUntil([&] { return (*d)->state() == TcpState::Closed; }, 600s);
  ASSERT_TRUE((*d)->error());
  EXPECT_EQ((*d)->error()->kind(), ErrorKind::Timeout);
  ASSERT_EQ(syns.size(), 7u);  // the first and six retries
  for (std::size_t i = 1; i < syns.size(); ++i) {
    EXPECT_EQ(syns[i] - syns[i - 1], std::chrono::seconds(1 << (i - 1))) << i;
  }
  EXPECT_EQ(syns[0], start);
}

TEST(TcpHandshake, SimultaneousOpenAndClose) {
  TcpPair p;
  auto c1 = p.ta().Connect(AddrPort{p.b->LocalAddr(), 5000}, p.now(), 6000);
  auto c2 = p.tb().Connect(AddrPort{p.a->LocalAddr(), 6000}, p.now(), 5000);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(p.RunUntil([&] { return (*c1)->connected() && (*c2)->connected(); }, 30s));
  EXPECT_EQ((*c1)->state(), TcpState::Established);
  EXPECT_EQ((*c2)->state(), TcpState::Established);

  (*c1)->CloseWrite(p.now());
  (*c2)->CloseWrite(p.now());
  p.RunUntil([&] { return (*c1)->state() == TcpState::TimeWait && (*c2)->state() == TcpState::TimeWait; }, 10s);
  EXPECT_EQ((*c1)->state(), TcpState::TimeWait);
  EXPECT_EQ((*c2)->state(), TcpState::TimeWait);
  EXPECT_FALSE((*c1)->error());
}

struct BulkCase {
  const char* name;
  double loss;
  double reorder;
  double duplicate;
  Duration delay;
  bool options = true;  // window scaling, SACK and timestamps
};

TEST(TcpTransfer, BulkBothWaysArrivesIntactUnderImpairments) {
  const BulkCase cases[] = {
      {"clean", 0, 0, 0, 1ms},
      {"2% loss and reordering", 0.02, 0.05, 0, 5ms},
      {"duplicates and reordering", 0, 0.1, 0.05, 2ms},
      {"2% loss, no SACK, timestamps or window scaling", 0.02, 0.05, 0, 5ms, false},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.name);
    LinkOptions o;
    o.loss = bc.loss;
    o.reorder = bc.reorder;
    o.duplicate = bc.duplicate;
    o.delay = bc.delay;
    o.seed = 7;
    LinkOptions o2 = o;
    o2.seed = 8;
    TcpPair p(o, o2);
    TcpConfig cfg;
    cfg.fixed_isn = 0xffffffff - 200000;  // both directions cross the wrap
    cfg.window_scaling = cfg.sack = cfg.timestamps = bc.options;
    p.Configure(cfg);
    std::shared_ptr<TcpConn> c, s;
    std::tie(c, s) = p.Connect();
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->sack_enabled(), bc.options);
    EXPECT_EQ(c->ts_enabled(), bc.options);
    App ac(c, Pattern(3 << 20, 1));
    App as(s, Pattern(2 << 20, 2));
    ac.close_write_when_sent = as.close_write_when_sent = true;
    p.apps = {&ac, &as};
    ASSERT_TRUE(p.RunUntil([&] { return c->at_eof() && s->at_eof(); }, 600s))
        << "received " << ac.in.size() << " and " << as.in.size();
    EXPECT_TRUE(ac.in == as.out);
    EXPECT_TRUE(as.in == ac.out);
    EXPECT_FALSE(c->error());
    if (bc.loss > 0) {
      EXPECT_GT(p.ta().stats().retransmits, 0u);
    }
  }
}

TEST(TcpTransfer, HalfCloseKeepsTheOtherDirectionOpen) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  App ac(c, Pattern(1000, 3));
  App as(s, {});
  ac.close_write_when_sent = true;
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return s->at_eof(); }, 10s));
  EXPECT_EQ(s->state(), TcpState::CloseWait);
  EXPECT_EQ(c->state(), TcpState::FinWait2);
  // The server still talks after the client's FIN, then closes.
  as.out = Pattern(200000, 4);
  as.close_write_when_sent = true;
  ASSERT_TRUE(p.RunUntil([&] { return c->at_eof(); }, 30s));
  EXPECT_TRUE(ac.in == as.out);
  EXPECT_EQ(c->state(), TcpState::TimeWait);
  p.RunUntil([&] { return s->state() == TcpState::Closed; }, 5s);
  EXPECT_EQ(s->state(), TcpState::Closed);
  EXPECT_FALSE(s->error());
}

TEST(TcpClose, TimeWaitAnswersARetransmittedFinAndEndsAfterItsTime) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  // Lose the client's final ACK, so the server resends its FIN into the
  // client's TIME-WAIT.
  c->CloseWrite(p.now());
  p.RunUntil([&] { return s->at_eof(); }, 5s);
  int dropped = 0;
  LinkOptions o;
  o.drop_if = [&](uint64_t, const PacketBuf&) { return dropped++ == 0; };
  p.ab().SetOptions(o);
  s->CloseWrite(p.now());
  p.RunUntil([&] { return s->state() == TcpState::Closed; }, 30s);
  EXPECT_EQ(s->state(), TcpState::Closed);
  EXPECT_FALSE(s->error()) << s->error()->message();
  EXPECT_EQ(c->state(), TcpState::TimeWait);
  EXPECT_EQ(p.ta().connections(), 1u);
  p.RunFor(61s);
  EXPECT_EQ(c->state(), TcpState::Closed);
  EXPECT_EQ(p.ta().connections(), 0u);
}

TEST(TcpClose, TimeWaitIsBoundedOldestFirst) {
  TcpPair p;
  TcpConfig cfg;
  cfg.max_time_wait = 2;
  p.Configure(cfg);
  std::vector<std::shared_ptr<TcpConn>> closers;
  for (uint16_t port = 100; port < 103; ++port) {
    std::shared_ptr<TcpConn> c, s;
    std::tie(c, s) = p.Connect(port);
    ASSERT_TRUE(c && s);
    c->CloseWrite(p.now());
    s->CloseWrite(p.now());
    ASSERT_TRUE(p.RunUntil([&] { return c->state() == TcpState::TimeWait; }, 5s));
    closers.push_back(c);
    p.RunFor(10ms);
  }
  EXPECT_EQ(closers[0]->state(), TcpState::Closed);
  EXPECT_EQ(closers[1]->state(), TcpState::TimeWait);
  EXPECT_EQ(closers[2]->state(), TcpState::TimeWait);
  EXPECT_EQ(p.ta().connections(), 2u);
}

TEST(TcpClose, ResetReachesThePeerAndCloseWithUnreadDataResets) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  c->Abort(p.now());
  p.RunUntil([&] { return s->state() == TcpState::Closed; }, 5s);
  ASSERT_TRUE(s->error());
  EXPECT_EQ(s->error()->kind(), ErrorKind::Refused);
  EXPECT_EQ(s->error()->message(), "connection reset by peer");

  std::shared_ptr<TcpConn> c2, s2;
  std::tie(c2, s2) = p.Connect(90);
  ASSERT_TRUE(c2 && s2);
  App a2(c2, Pattern(100, 1));
  p.apps = {&a2};
  p.RunUntil([&] { return s2->readable() == 100; }, 5s);
  s2->Close(p.now());  // 100 bytes never read
  p.RunUntil([&] { return c2->state() == TcpState::Closed; }, 5s);
  ASSERT_TRUE(c2->error());
  EXPECT_EQ(c2->error()->kind(), ErrorKind::Refused);
}

TEST(TcpTransfer, AcksAreDelayedForOneFullSegmentAndSmallWritesAreNotHeldBack) {
  TcpPair p(WithDelay(5ms), WithDelay(5ms));
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  std::vector<std::pair<Time, std::size_t>> sent;  // client data segments: when, how long
  std::vector<Time> acks;                          // pure ACKs from the server
  LinkOptions ab, ba;
  ab.delay = ba.delay = 5ms;
  ab.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (seg && !seg->payload.empty()) sent.emplace_back(p.now(), seg->payload.size());
    return false;
  };
  ba.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (seg && seg->payload.empty()) acks.push_back(p.now());
    return false;
  };
  p.ab().SetOptions(ab);
  p.ba().SetOptions(ba);
  App as(s, {});
  p.apps = {&as};
  // First, a write that lets the server advertise its whole window (the
  // SYN's window field is unscaled).
  uint8_t hello[5] = {};
  c->Write(hello, p.now());
  p.RunFor(200ms);
  acks.clear();

  // One full segment: the ACK waits for the delayed-ACK timer.
  auto full = Pattern(c->mss(), 1);
  ASSERT_EQ(c->Write(full, p.now()), full.size());
  Time t0 = p.now();
  ASSERT_TRUE(p.RunUntil([&] { return !acks.empty(); }, 5s));
  EXPECT_EQ(acks[0] - t0, 5ms + p.tb().config().delayed_ack);
  // Two full segments: acknowledged at once.
  acks.clear();
  auto two = Pattern(2 * c->mss(), 2);
  ASSERT_EQ(c->Write(two, p.now()), two.size());
  t0 = p.now();
  ASSERT_TRUE(p.RunUntil([&] { return !acks.empty(); }, 5s));
  EXPECT_EQ(acks[0] - t0, 5ms);

  // Nagle is off: a second small write leaves at once, not after the ACK.
  p.RunFor(100ms);
  sent.clear();
  uint8_t small[10] = {};
  c->Write(small, p.now());
  c->Write(small, p.now());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, sent[1].first);
}

TEST(TcpTransfer, ZeroWindowIsProbedAndRecovers) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  App ac(c, Pattern(2 << 20, 5));
  App as(s, {});
  as.paused = true;
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return c->snd_wnd() == 0; }, 30s));
  // Probes go out while the window stays shut, with growing gaps.
  uint64_t before = p.ab().Stats().sent;
  p.RunFor(20s);
  uint64_t probes = p.ab().Stats().sent - before;
  EXPECT_GE(probes, 3u);
  EXPECT_LE(probes, 8u);
  EXPECT_EQ(c->state(), TcpState::Established);
  as.paused = false;
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 120s));
  EXPECT_TRUE(as.in == ac.out);
}

TEST(TcpRetransmit, TimeoutsBackOffThenTheConnectionFails) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  std::vector<Time> sends;
  LinkOptions o;
  o.drop_if = [&](uint64_t, const PacketBuf&) {
    sends.push_back(p.now());
    return true;
  };
  p.ab().SetOptions(o);
  uint8_t byte = 1;
  c->Write({&byte, 1}, p.now());
  p.RunUntil([&] { return c->state() == TcpState::Closed; }, 3600s);
  ASSERT_TRUE(c->error());
  EXPECT_EQ(c->error()->kind(), ErrorKind::Timeout);
  ASSERT_GE(sends.size(), 8u);
  // Each gap at least doubles the previous one until the 60 s ceiling.
  for (std::size_t i = 2; i < sends.size(); ++i) {
    Duration prev = sends[i - 1] - sends[i - 2], cur = sends[i] - sends[i - 1];
    if (prev < 30s) {
      EXPECT_EQ(cur, prev * 2) << i;
    } else {
      EXPECT_EQ(cur, 60s) << i;
    }
  }
}

TEST(TcpRetransmit, OneLostSegmentIsRepairedFastWithSack) {
  TcpPair p(WithDelay(10ms), WithDelay(10ms));
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  int n = 0;
  std::optional<uint32_t> lost_seq;
  Time lost_at{}, resent_at{};
  LinkOptions o;
  o.delay = 10ms;
  o.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (b.size() < 1000 || !seg) return false;
    if (lost_seq && seg->seq == *lost_seq && resent_at == Time{}) resent_at = p.now();
    if (++n != 5) return false;
    lost_seq = seg->seq;
    lost_at = p.now();
    return true;
  };
  p.ab().SetOptions(o);
  App ac(c, Pattern(200000, 6));
  App as(s, {});
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 30s));
  EXPECT_TRUE(as.in == ac.out);
  // Repaired by fast retransmit about one round trip later, long before
  // the RTO (at least 200 ms) would have fired.
  ASSERT_NE(resent_at, Time{});
  EXPECT_LE(resent_at - lost_at, 25ms);
  EXPECT_EQ(p.ta().stats().retransmits, 1u);
  EXPECT_LT(c->ssthresh(), UINT32_MAX);
}

TEST(TcpRetransmit, ALostRetransmissionIsResentBeforeTheTimeout) {
  TcpPair p(WithDelay(10ms), WithDelay(10ms));
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  // The 30th data segment is lost, and so is its first retransmission.
  int data = 0;
  std::optional<uint32_t> victim;
  int victim_drops = 0;
  LinkOptions o;
  o.delay = 10ms;
  o.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (!seg || seg->payload.empty()) return false;
    if (++data == 30) victim = seg->seq;
    if (victim && seg->seq == *victim && victim_drops < 2) {
      ++victim_drops;
      return true;
    }
    return false;
  };
  p.ab().SetOptions(o);
  App ac(c, Pattern(2 << 20, 9));
  App as(s, {});
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 60s));
  EXPECT_TRUE(as.in == ac.out);
  EXPECT_EQ(victim_drops, 2);
  EXPECT_EQ(p.ta().stats().timeouts, 0u);
  EXPECT_GE(p.ta().stats().lost_retransmits, 1u);
}

TEST(TcpRetransmit, ALostTailIsRepairedByAProbeBeforeTheTimeout) {
  TcpPair p(WithDelay(10ms), WithDelay(10ms));
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  // Warm up the RTT estimate, then lose the last two segments of a burst:
  // no duplicate ACKs follow them.
  App ac(c, Pattern(1000, 1));
  App as(s, {});
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == 1000; }, 5s));
  int data = 0;
  LinkOptions o;
  o.delay = 10ms;
  o.drop_if = [&](uint64_t, const PacketBuf& b) {
    if (b.size() < 1000) return false;
    ++data;
    return data == 19 || data == 20;
  };
  p.ab().SetOptions(o);
  auto more = Pattern(20 * c->mss(), 2);
  ac.out.insert(ac.out.end(), more.begin(), more.end());
  Time start = p.now();
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 30s));
  EXPECT_TRUE(as.in == ac.out);
  EXPECT_LT(p.now() - start, 150ms);
  EXPECT_EQ(p.ta().stats().timeouts, 0u);
  EXPECT_GE(p.ta().stats().tail_probes, 1u);
}

TEST(TcpWindow, ReceiveBufferGrowsOnALongFatPathAndIsReleasedWhenIdle) {
  TcpPair p(WithDelay(20ms), WithDelay(20ms));
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  App ac(c, Pattern(64 << 20, 7));
  App as(s, {});
  p.apps = {&ac, &as};
  ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 600s));
  EXPECT_GE(s->rcv_buf_limit(), std::size_t(4) << 20);
  EXPECT_GT(c->cwnd(), 1000u * c->mss());
  EXPECT_TRUE(as.in == ac.out);
  p.RunFor(3s);
  EXPECT_EQ(c->buffered_memory(), 0u);
  EXPECT_EQ(s->buffered_memory(), 0u);
  EXPECT_EQ(p.ta().buffer_bytes() + p.tb().buffer_bytes(), 0u);
}

TEST(TcpWindow, BusyStreamsShareTheStacksBudget) {
  TcpPair p(WithDelay(20ms), WithDelay(20ms));
  // The receivers' stack has a small budget; the senders' a large one, so
  // what arrives is held back by the receivers' windows alone.
  TcpConfig cfg;
  cfg.stack_buf_max = 2 << 20;
  p.tb().Configure(cfg);
  TcpConfig roomy = cfg;
  roomy.stack_buf_max = 256 << 20;
  p.ta().Configure(roomy);
  // Alone, a stream's window grows past where it starts, to the whole budget.
  {
    auto [c, s] = p.Connect(80);
    ASSERT_TRUE(c && s);
    App ac(c, Pattern(16 << 20, 1));
    App as(s, {});
    p.apps = {&ac, &as};
    ASSERT_TRUE(p.RunUntil([&] { return as.in.size() == ac.out.size(); }, 600s));
    EXPECT_TRUE(as.in == ac.out);
    EXPECT_GT(s->rcv_buf_limit(), cfg.rcv_buf_initial);
    EXPECT_LE(s->rcv_buf_limit(), cfg.stack_buf_max);
  }
  // Sixteen at once: each is held to its even part while all are busy, and
  // the budget is all given back once they are done and idle.
  constexpr int kStreams = 16;
  std::vector<std::unique_ptr<App>> apps;
  std::vector<std::shared_ptr<TcpConn>> servers;
  p.apps.clear();
  for (int i = 0; i < kStreams; ++i) {
    auto [c, s] = p.Connect(uint16_t(100 + i));
    ASSERT_TRUE(c && s);
    apps.push_back(std::make_unique<App>(c, Pattern(8 << 20, 10 + i)));
    apps.push_back(std::make_unique<App>(s, std::vector<uint8_t>{}));
    apps.back()->paused = true;
    servers.push_back(s);
  }
  // The readers start together, so that all sixteen are busy at once.
  for (auto& a : apps) {
    a->paused = false;
    p.apps.push_back(a.get());
  }
  auto received = [&](std::size_t n) {
    for (int i = 0; i < kStreams; ++i) {
      if (apps[2 * i + 1]->in.size() < n) return false;
    }
    return true;
  };
  ASSERT_TRUE(p.RunUntil([&] { return received(2 << 20); }, 600s));
  EXPECT_EQ(p.tb().budget().holders(), std::size_t(kStreams));
  for (auto& s : servers) {
    EXPECT_LE(s->rcv_buf_limit(), std::max(cfg.buf_floor, cfg.stack_buf_max / kStreams));
  }
  ASSERT_TRUE(p.RunUntil([&] { return received(8 << 20); }, 600s));
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(apps[2 * i + 1]->in == apps[2 * i]->out);
  p.RunFor(3s);
  EXPECT_EQ(p.tb().buffer_bytes(), 0u);
  EXPECT_EQ(p.tb().budget().holders(), 0u);
  EXPECT_EQ(p.ta().budget().holders(), 0u);
}

TEST(TcpWindow, AWriterGetsItsFloorWhenItsOwnReceiveRingTookTheBudget) {
  // The receive ring holds the whole budget (its reader is slow); the
  // same connection's writer must still get its floor, or it would wait
  // for room that no event ever announces.
  TcpPair p(WithDelay(1ms), WithDelay(1ms));
  TcpConfig cfg;
  cfg.stack_buf_max = cfg.rcv_buf_initial;
  p.tb().Configure(cfg);
  auto [c, s] = p.Connect();
  ASSERT_TRUE(c && s);
  App ac(c, Pattern(cfg.rcv_buf_initial, 1));
  App as(s, {});
  as.paused = true;
  p.apps = {&ac, &as};
  p.RunFor(5s);
  ASSERT_GE(p.tb().buffer_bytes(), cfg.stack_buf_max) << "the receive ring took the budget";
  as.out = Pattern(100000, 2);
  ASSERT_TRUE(p.RunUntil([&] { return ac.in.size() == as.out.size(); }, 30s));
  EXPECT_TRUE(ac.in == as.out);
}

// Segments forged by an off-path attacker who guesses the ports but not the
// sequence numbers.
TEST(TcpSecurity, BlindResetsSynsAndDataAreNotAccepted) {
  TcpPair p;
  std::shared_ptr<TcpConn> c, s;
  std::tie(c, s) = p.Connect();
  ASSERT_TRUE(c && s);
  App ac(c, Pattern(10000, 8));
  App as(s, {});
  p.apps = {&ac, &as};
  p.RunUntil([&] { return as.in.size() == 10000; }, 5s);
  auto forge = [&](uint32_t seq, uint8_t flags, std::size_t len) {
    TcpHeaderOut h;
    h.src_port = c->local().port;
    h.dst_port = s->local().port;
    h.seq = seq;
    h.ack = 12345;
    h.flags = flags;
    h.window = 1000;
    Packet pkt = NewTcpPacket(TcpHeaderLen(h), len);
    std::memset(pkt->data() + TcpHeaderLen(h), 'X', len);
    WriteTcpHeader(*pkt, h, c->local().addr, s->local().addr);
    p.tb().OnSegment(c->local().addr, s->local().addr, std::move(pkt), p.now());
  };
  uint64_t challenges = p.tb().stats().challenge_acks;
  // The server's rcv_nxt, learnt from a real segment of the client.
  uint32_t next_seq = 0;
  LinkOptions spy;
  spy.drop_if = [&](uint64_t, const PacketBuf& b) {
    auto seg = ParseTcpSegment(b.bytes().subspan(20));
    if (seg) next_seq = seg->seq + seg->seg_len();
    return false;
  };
  p.ab().SetOptions(spy);
  uint8_t one = 'a';
  ac.out.push_back(one);
  p.RunUntil([&] { return as.in.size() == 10001; }, 5s);
  ASSERT_NE(next_seq, 0u);
  // In the window but not exact, a RST only draws a challenge ACK; so does
  // a SYN on an established connection.
  forge(next_seq + 1000, kTcpRst, 0);
  forge(next_seq + 5, kTcpSyn, 0);
  EXPECT_EQ(p.tb().stats().challenge_acks, challenges + 2);
  EXPECT_EQ(s->state(), TcpState::Established);
  // Data far outside the window is dropped.
  forge(next_seq + 0x40000000, kTcpAck | kTcpPsh, 10);
  p.RunFor(1s);
  EXPECT_EQ(as.in.size(), 10001u);
  // The exact sequence number resets.
  forge(next_seq, kTcpRst, 0);
  EXPECT_EQ(s->state(), TcpState::Closed);
}

TEST(TcpLayer, ManyConnectionsAndABoundedSynBacklog) {
  TcpPair p(WithDelay(1ms), WithDelay(1ms));
  auto l = p.tb().Listen(80);
  ASSERT_TRUE(l);
  std::vector<std::shared_ptr<TcpConn>> clients, servers;
  std::vector<std::unique_ptr<App>> apps;
  for (int i = 0; i < 1000; ++i) {
    auto c = p.ta().Connect(AddrPort{p.b->LocalAddr(), 80}, p.now());
    ASSERT_TRUE(c);
    clients.push_back(*c);
    apps.push_back(std::make_unique<App>(*c, Pattern(3000, i)));
    apps.back()->close_write_when_sent = true;
    p.apps.push_back(apps.back().get());
  }
  ASSERT_TRUE(p.RunUntil(
      [&] {
        while (auto s = (*l)->Accept()) {
          servers.push_back(s);
          apps.push_back(std::make_unique<App>(s, std::vector<uint8_t>{}));
          apps.back()->close_write_when_sent = true;
          p.apps.push_back(apps.back().get());
        }
        return servers.size() == 1000 &&
               std::all_of(servers.begin(), servers.end(), [](auto& s) { return s->state() == TcpState::Closed; });
      },
      120s));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(apps[i]->sent, 3000u);
  std::size_t total = 0;
  for (std::size_t i = 1000; i < apps.size(); ++i) total += apps[i]->in.size();
  EXPECT_EQ(total, 3000u * 1000);
  p.RunFor(61s);
  EXPECT_EQ(p.ta().connections(), 0u);
  EXPECT_EQ(p.tb().connections(), 0u);

  // A SYN flood from one source holds its share of the half-open backlog
  // and no more; every SYN past it is still answered, with a cookie.
  LinkOptions blackhole;
  blackhole.drop_if = [](uint64_t, const PacketBuf&) { return true; };
  p.ba().SetOptions(blackhole);
  const uint64_t dropped_before = p.tb().stats().syn_dropped;
  const uint64_t cookies_before = p.tb().stats().syn_cookies_sent;
  for (int i = 0; i < 400; ++i) p.ta().Connect(AddrPort{p.b->LocalAddr(), 80}, p.now());
  p.RunFor(100ms);
  EXPECT_EQ(p.tb().connections(), p.tb().config().syn_backlog_per_source);
  EXPECT_EQ(p.tb().stats().syn_dropped, dropped_before);
  EXPECT_EQ(p.tb().stats().syn_cookies_sent - cookies_before, 400 - p.tb().config().syn_backlog_per_source);
}

}  // namespace
}  // namespace copse::netstack
