// A listener under a SYN flood: each source's share of the backlog, and the
// SYN cookies that answer past it.
#include <gtest/gtest.h>

#include "copse/netstack/tcp_syncookie.hpp"
#include "copse/netstack/testing/listen_fixture.hpp"
#include "copse/netstack/testing/tcp_pair.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using copse::testing::LinkOptions;
using testing::App;
using testing::Bytes;
using testing::ListenFixture;
using testing::TcpPair;

// The goal under a flood: another source's SYN is answered at once, and it
// gets a half-open entry of its own, not only a cookie.
TEST(TcpListen, AFloodFromOneSourceLeavesTheOthersAnswered) {
  ListenFixture f;
  const auto& cfg = f.core_.tcp().config();
  const auto flooder = make_address("10.9.0.11");
  for (uint16_t i = 0; i < 300; ++i) {
    f.Syn(flooder, uint16_t(20000 + i), 5000u * i);
    ASSERT_EQ(f.TakeOut().size(), 1u) << "every SYN of the flood is answered too";
  }
  EXPECT_EQ(f.core_.tcp().connections(), cfg.syn_backlog_per_source);
  EXPECT_EQ(f.core_.tcp().stats().syn_cookies_sent, 300 - cfg.syn_backlog_per_source);

  const auto other = make_address("10.9.0.12");
  f.Syn(other, 30000, 77);
  TcpSegment sa = f.SynAck();
  EXPECT_EQ(sa.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(sa.ack, 78u);
  EXPECT_EQ(f.core_.tcp().connections(), cfg.syn_backlog_per_source + 1) << "a half-open entry of its own";

  // Sources enough to fill the whole backlog: the next SYN, from anyone,
  // still gets its SYN-ACK, a cookie.
  for (int s = 0; f.core_.tcp().connections() < cfg.syn_backlog; ++s) {
    auto src = make_address("10.9.1." + std::to_string(s + 1));
    for (uint16_t i = 0; i < cfg.syn_backlog_per_source && f.core_.tcp().connections() < cfg.syn_backlog; ++i) {
      f.Syn(src, uint16_t(40000 + i), i);
    }
  }
  f.TakeOut();
  const uint64_t cookies = f.core_.tcp().stats().syn_cookies_sent;
  f.Syn(make_address("10.9.2.1"), 30001, 99);
  sa = f.SynAck();
  EXPECT_EQ(sa.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(sa.ack, 100u);
  EXPECT_EQ(f.core_.tcp().stats().syn_cookies_sent, cookies + 1);
  EXPECT_EQ(f.core_.tcp().stats().syn_dropped, 0u);
}

// A cookie is only good for its flow, its SYN, and two minutes; anything
// else is answered with a reset and leaves nothing behind.
TEST(TcpListen, AForgedOrStaleCookieIsRefused) {
  TcpConfig cfg;
  cfg.syn_backlog = 0;  // every SYN gets a cookie
  ListenFixture f(cfg);
  const auto peer = make_address("10.9.0.11");
  f.Syn(peer, 20000, 1000);
  const TcpSegment sa = f.SynAck();
  ASSERT_EQ(sa.flags, kTcpSyn | kTcpAck);
  ASSERT_EQ(f.core_.tcp().connections(), 0u) << "nothing kept for a cookie";
  auto ack = [&](uint16_t port, uint32_t seq, uint32_t ack_no) {
    TcpHeaderOut h;
    h.src_port = port;
    h.dst_port = 9111;
    h.seq = seq;
    h.ack = ack_no;
    h.flags = kTcpAck;
    h.window = 512;
    h.ts = true;
    h.ts_val = 1001;
    h.ts_ecr = *sa.opts.ts_val;
    f.In(peer, h);
  };
  struct Case {
    const char* name;
    uint16_t port;
    uint32_t seq;
    uint32_t ack;
  };
  const Case forged[] = {
      {"a cookie one off", 20000, 1001, sa.seq + 2},
      {"another SYN's sequence number", 20000, 5001, sa.seq + 1},
      {"another flow", 20001, 1001, sa.seq + 1},
      {"a guess", 20000, 1001, 0x12345678},
  };
  uint64_t refused = 0;
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    ack(c.port, c.seq, c.ack);
    auto out = f.TakeOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].seg.has(kTcpRst));
    EXPECT_EQ(f.core_.tcp().connections(), 0u);
    EXPECT_EQ(f.core_.tcp().stats().syn_cookies_refused, ++refused);
  }

  // Three minutes on, with cookies still being sent to others, the old
  // one is stale.
  f.now_ += 3min;
  f.Syn(make_address("10.9.0.12"), 20000, 1);
  f.TakeOut();
  ack(20000, 1001, sa.seq + 1);
  auto out = f.TakeOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].seg.has(kTcpRst));
  EXPECT_EQ(f.core_.tcp().connections(), 0u);
  EXPECT_EQ(f.core_.tcp().stats().syn_cookies_taken, 0u);
}

// A cookie made this minute or the last one brings its connection back,
// with the options the SYN asked for, and the data the ACK carries.
TEST(TcpListen, ACookieAckBringsTheConnectionBackWithItsData) {
  TcpConfig cfg;
  cfg.syn_backlog = 0;
  for (bool options : {true, false}) {
    SCOPED_TRACE(options ? "timestamps carry the options" : "no timestamps, no options");
    ListenFixture f(cfg);
    const auto peer = make_address("10.9.0.11");
    f.Syn(peer, 20000, 1000, options);
    const TcpSegment sa = f.SynAck();
    ASSERT_EQ(sa.flags, kTcpSyn | kTcpAck);
    EXPECT_EQ(sa.opts.mss, 1240);
    EXPECT_EQ(sa.opts.ts_val.has_value(), options);
    EXPECT_EQ(sa.opts.sack_permitted, options);
    EXPECT_EQ(sa.opts.wscale.has_value(), options);
    f.now_ += 70s;  // the next minute
    TcpHeaderOut h;
    h.src_port = 20000;
    h.dst_port = 9111;
    h.seq = 1001;
    h.ack = sa.seq + 1;
    h.flags = kTcpAck | kTcpPsh;
    h.window = 512;
    if (options) {
      h.ts = true;
      h.ts_val = 1001;
      h.ts_ecr = *sa.opts.ts_val;
    }
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    f.In(peer, h, hello);
    auto s = f.listener_->Accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state(), TcpState::Established);
    EXPECT_EQ(f.core_.tcp().stats().syn_cookies_taken, 1u);
    // The table's MSS, less the timestamps, bounded by ours.
    EXPECT_EQ(s->mss(), 1240 - (options ? 12 : 0));
    EXPECT_EQ(s->ts_enabled(), options);
    EXPECT_EQ(s->sack_enabled(), options);
    EXPECT_EQ(s->snd_wscale(), options ? 7 : 0);
    EXPECT_EQ(s->snd_wnd(), 512u << (options ? 7 : 0));
    uint8_t buf[16];
    ASSERT_EQ(s->Read(buf, f.now_), hello.size());
    EXPECT_EQ(0, std::memcmp(buf, hello.data(), hello.size()));
    // Our data goes out with the timestamps running on from the cookie's.
    f.TakeOut();
    ASSERT_EQ(s->Write(hello, f.now_), hello.size());
    auto out = f.TakeOut();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().seg.seq, sa.seq + 1);
    EXPECT_EQ(out.back().seg.ack, 1001u + hello.size());
    if (options) {
      EXPECT_FALSE(SeqLt(*out.back().seg.opts.ts_val, *sa.opts.ts_val));
      EXPECT_EQ(out.back().seg.opts.ts_ecr, 1001u);
    }
  }
}

// The ACK that would bring a cookie's connection back, and the first data
// after it, were lost (a burst of new streams overflowing a queue on the
// way): the peer's later segments reach the listener first, and no cookie
// can be checked against them (their seq - 1 is not the peer's ISN). They
// are dropped, not reset, so the retransmission of the first segment
// brings the connection back and every byte arrives; data with no cookie
// out at all is still reset.
TEST(TcpListen, DataAfterALostCookieAckWaitsForTheFirstSegment) {
  TcpConfig cfg;
  cfg.syn_backlog = 0;  // every SYN gets a cookie
  ListenFixture f(cfg);
  const auto peer = make_address("10.9.0.11");
  f.Syn(peer, 20000, 1000);
  const TcpSegment sa = f.SynAck();
  ASSERT_EQ(sa.flags, kTcpSyn | kTcpAck);
  const Bytes first(48, 'h'), later(1000, 'd');
  auto data = [&](uint16_t port, uint32_t seq, const Bytes& payload) {
    TcpHeaderOut h;
    h.src_port = port;
    h.dst_port = 9111;
    h.seq = seq;
    h.ack = sa.seq + 1;
    h.flags = kTcpAck | kTcpPsh;
    h.window = 512;
    h.ts = true;
    h.ts_val = 1002;
    h.ts_ecr = *sa.opts.ts_val;
    f.In(peer, h, payload);
  };
  data(20000, 1001 + uint32_t(first.size()), later);
  for (const auto& s : f.TakeOut()) EXPECT_FALSE(s.seg.has(kTcpRst)) << "a reset ends the peer's connection";
  EXPECT_EQ(f.core_.tcp().connections(), 0u);

  data(20000, 1001, first);  // the peer's retransmission
  auto s = f.listener_->Accept();
  ASSERT_TRUE(s);
  data(20000, 1001 + uint32_t(first.size()), later);
  uint8_t buf[2048];
  ASSERT_EQ(s->Read(buf, f.now_), first.size() + later.size());
  EXPECT_EQ(0, std::memcmp(buf, first.data(), first.size()));
  EXPECT_EQ(0, std::memcmp(buf + first.size(), later.data(), later.size()));

  // Three minutes after the last cookie, data for no connection is reset.
  f.now_ += 3min;
  f.TakeOut();
  data(20001, 5000, later);
  auto out = f.TakeOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].seg.has(kTcpRst));
}

// The whole way with a real peer: every connection made by a cookie,
// bulk data both ways under loss (SACK and timestamps at work).
TEST(TcpListen, CookieConnectionsCarryBulkDataUnderLoss) {
  for (bool options : {true, false}) {
    SCOPED_TRACE(options ? "with options" : "without");
    LinkOptions o;
    o.loss = 0.02;
    o.reorder = 0.05;
    o.delay = 5ms;
    o.seed = 3;
    LinkOptions o2 = o;
    o2.seed = 4;
    TcpPair p(o, o2);
    TcpConfig cfg;
    cfg.window_scaling = cfg.sack = cfg.timestamps = options;
    p.ta().Configure(cfg);
    cfg.syn_backlog = 0;
    p.tb().Configure(cfg);
    std::shared_ptr<TcpConn> c, s;
    std::tie(c, s) = p.Connect();
    ASSERT_TRUE(c && s);
    EXPECT_EQ(p.tb().stats().syn_cookies_taken, 1u);
    EXPECT_EQ(s->sack_enabled(), options);
    EXPECT_EQ(s->ts_enabled(), options);
    EXPECT_EQ(s->snd_wscale(), c->rcv_wscale());
    EXPECT_EQ(c->snd_wscale(), s->rcv_wscale());
    App ac(c, testing::Pattern(std::size_t{1} << 20, uint64_t{1}));
    App as(s, testing::Pattern(std::size_t{1} << 20, uint64_t{2}));
    ac.close_write_when_sent = as.close_write_when_sent = true;
    p.apps = {&ac, &as};
    ASSERT_TRUE(p.RunUntil([&] { return c->at_eof() && s->at_eof(); }, 600s));
    EXPECT_TRUE(ac.in == as.out);
    EXPECT_TRUE(as.in == ac.out);
    EXPECT_GT(p.tb().stats().retransmits, 0u);
  }
}

TEST(TcpSynCookie, TheMssIsTheLargestOfTheTableNotAboveThePeers) {
  struct Case {
    std::optional<uint16_t> peer;
    uint16_t mss;
  };
  const Case cases[] = {{std::nullopt, 536}, {100, 536}, {1239, 1220}, {1240, 1240}, {9000, 1460}};
  for (const auto& c : cases) {
    EXPECT_EQ(syncookie::kMss[syncookie::MssIndex(c.peer)], c.mss);
  }
  // The options ride in the low bits and never push the clock ahead.
  for (uint32_t now : {0u, 31u, 32u, 0xffffffffu, 1000000u}) {
    for (auto o : {syncookie::TsOptions{7, true}, syncookie::TsOptions{std::nullopt, false},
                   syncookie::TsOptions{0, false}, syncookie::TsOptions{14, true}}) {
      uint32_t ts = syncookie::EncodeTs(now, o);
      EXPECT_FALSE(SeqGt(ts, now));
      EXPECT_LT(now - ts, 64u);
      auto back = syncookie::DecodeTs(ts);
      EXPECT_EQ(back.wscale, o.wscale);
      EXPECT_EQ(back.sack, o.sack);
    }
  }
}

}  // namespace
}  // namespace copse::netstack
