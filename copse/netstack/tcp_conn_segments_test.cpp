// One connection alone over a capturing environment: the exact segments it
// answers the peer's segments with.
#include <gtest/gtest.h>

#include "copse/netstack/testing/tcp_conn_fixture.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using testing::ConnFixture;

TEST(TcpConnSegments, SynCarriesOurOptionsAndTheAnswerToItIsChecked) {
  ConnFixture f;
  f.SynSent();
  ASSERT_EQ(f.sent().size(), 1u);
  const TcpSegment& syn = f.sent()[0].seg;
  EXPECT_EQ(syn.flags, kTcpSyn);
  EXPECT_EQ(syn.seq, ConnFixture::kIss);
  EXPECT_EQ(syn.opts.mss, 1240);
  EXPECT_TRUE(syn.opts.wscale && syn.opts.sack_permitted && syn.opts.ts_val);
  f.TakeSent();

  // A SYN-ACK for something we never sent draws a reset from its ACK number
  // and changes nothing.
  TcpHeaderOut bad = f.Peer(kTcpSyn | kTcpAck);
  bad.ack = ConnFixture::kIss + 7;
  f.Receive(bad);
  ASSERT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(f.sent()[0].seg.flags, kTcpRst);
  EXPECT_EQ(f.sent()[0].seg.seq, ConnFixture::kIss + 7);
  EXPECT_EQ(f.conn().state(), TcpState::SynSent);
  f.TakeSent();

  // A reset that acknowledges our SYN refuses the connection.
  f.Receive(f.Peer(kTcpRst | kTcpAck));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.conn().state(), TcpState::Closed);
  ASSERT_TRUE(f.conn().error());
  EXPECT_EQ(f.conn().error()->kind(), ErrorKind::Refused);
  EXPECT_EQ(f.env().removed_, 1);
}

TEST(TcpConnSegments, EverySecondSegmentIsAckedAndAHoleAtOnceWithSack) {
  ConnFixture f;
  f.Established();
  ASSERT_EQ(f.conn().state(), TcpState::Established);
  const uint32_t mss = 1240 - 12;  // the peer's MSS less its timestamps
  const uint32_t start = f.peer_nxt();

  f.ReceiveData(mss);
  EXPECT_TRUE(f.sent().empty()) << "one full segment waits for the delayed ACK";
  f.ReceiveData(mss);
  auto acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.flags, kTcpAck);
  EXPECT_EQ(acks[0].seg.ack, start + 2 * mss);
  EXPECT_TRUE(acks[0].seg.payload.empty());

  // A segment past a hole: a duplicate ACK at once, its block first.
  f.ReceiveData(mss, mss);
  acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.ack, start + 2 * mss);
  ASSERT_EQ(acks[0].seg.opts.sack_count, 1);
  EXPECT_EQ(acks[0].seg.opts.sack[0].left, start + 3 * mss);
  EXPECT_EQ(acks[0].seg.opts.sack[0].right, start + 4 * mss);

  // Filling it is acknowledged at once, past both, with no SACK left.
  f.ReceiveData(mss);
  acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.ack, start + 4 * mss);
  EXPECT_EQ(acks[0].seg.opts.sack_count, 0);
  EXPECT_EQ(f.conn().readable(), 4u * mss);

  // A lone full segment is acknowledged when the delayed ACK runs out.
  f.SkipPeer(mss);
  f.ReceiveData(mss);
  EXPECT_TRUE(f.sent().empty());
  f.Advance(40ms);
  f.RunTimers();
  acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.ack, start + 5 * mss);
}

TEST(TcpConnSegments, InOrderSegmentsOfOneBatchAreAckedOnceAtItsEnd) {
  ConnFixture f;
  f.Established();
  const uint32_t mss = 1240 - 12;
  const uint32_t start = f.peer_nxt();
  f.InOneBatch([&] {
    for (int i = 0; i < 6; ++i) f.ReceiveData(mss);
    f.ReceiveData(100);  // a short tail: would be acknowledged at once alone
    EXPECT_TRUE(f.sent().empty()) << "nothing before the batch ends";
  });
  auto acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.ack, start + 6 * mss + 100);
  EXPECT_EQ(f.conn().readable(), 6u * mss + 100);
  EXPECT_FALSE(f.conn().NextTimer() && f.conn().NextTimer() <= f.now() + 40ms) << "no delayed ACK left";

  // A hole within a batch is reported at once, and its filling too.
  f.InOneBatch([&] {
    f.ReceiveData(mss, mss);
    EXPECT_EQ(f.sent().size(), 1u);
    f.ReceiveData(mss);
    EXPECT_EQ(f.sent().size(), 2u);
  });
  acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].seg.ack, start + 6 * mss + 100);
  EXPECT_EQ(acks[1].seg.ack, start + 8 * mss + 100);
}

TEST(TcpConnSegments, AWriteGoesOutInFullSegmentsThePushOnTheLast) {
  ConnFixture f;
  f.Established();
  std::vector<uint8_t> data(3000, 0x5a);
  ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
  auto segs = f.TakeSent();
  ASSERT_EQ(segs.size(), 3u);
  const uint32_t mss = 1240 - 12;
  uint32_t seq = ConnFixture::kIss + 1;
  const std::size_t lens[] = {mss, mss, 3000 - 2 * mss};
  for (std::size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segs[i].seg.seq, seq);
    EXPECT_EQ(segs[i].seg.payload.size(), lens[i]);
    EXPECT_EQ(segs[i].seg.has(kTcpPsh), i == 2);
    seq += uint32_t(lens[i]);
  }
  ASSERT_TRUE(f.conn().rto_at());

  // Acknowledged in full: the timer stops and nothing is resent.
  f.Acknowledge(3000);
  f.Receive(f.Peer(kTcpAck));
  EXPECT_TRUE(f.sent().empty());
  EXPECT_FALSE(f.conn().rto_at());
}

// A trickle's ring goes as soon as it is drained, so that a burst of new
// streams leaves no holes between what they hold; a busy stream's large
// ring stays for a quiet spell. Both ways: read out, and acknowledged.
TEST(TcpConnSegments, ASmallDrainedRingGoesAtOnceALargeOneAfterAQuietSpell) {
  for (std::size_t n : {std::size_t{1100}, std::size_t{10000}}) {
    SCOPED_TRACE(n);
    const bool at_once = n < 4096;
    ConnFixture f;
    f.Established();
    for (std::size_t at = 0; at < n; at += 1000) f.ReceiveData(std::min<std::size_t>(1000, n - at));
    EXPECT_GT(f.conn().buffered_memory(), 0u);
    std::vector<uint8_t> buf(n);
    ASSERT_EQ(f.conn().Read(buf, f.now()), n);
    EXPECT_EQ(f.conn().buffered_memory() == 0, at_once);

    ASSERT_EQ(f.conn().Write(buf, f.now()), n);
    EXPECT_GT(f.conn().buffered_memory(), 0u);
    f.Acknowledge(uint32_t(n));
    f.Receive(f.Peer(kTcpAck));
    EXPECT_EQ(f.conn().buffered_memory() == 0, at_once);
    f.Advance(1s);
    f.RunTimers();
    EXPECT_EQ(f.conn().buffered_memory(), 0u);
  }
}

TEST(TcpConnSegments, SackBlocksOnDataComeOutOfThePayloadNotPastTheMtu) {
  // Holes in what the peer sent: 1 to 4 blocks, at most 3 beside the timestamp.
  for (uint32_t holes = 1; holes <= 4; ++holes) {
    SCOPED_TRACE(holes);
    ConnFixture f;
    f.Established();
    for (uint32_t i = 1; i <= holes; ++i) f.ReceiveData(100, 200 * i);
    f.TakeSent();
    std::vector<uint8_t> data(3000, 0x5a);
    ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
    auto segs = f.TakeSent();
    ASSERT_GE(segs.size(), 3u);
    const std::size_t blocks = std::min<uint32_t>(holes, 3);
    EXPECT_EQ(segs[0].seg.opts.sack_count, blocks);
    EXPECT_EQ(segs[0].seg.payload.size(), 1240 - 12 - (4 + 8 * blocks));
    for (const auto& s : segs) EXPECT_LE(s.pkt->size(), 1280u - 20);
  }
}

TEST(TcpConnSegments, AShutReceiveWindowStillTakesThePeersAckAndWindow) {
  // Both ends' windows shut, each with data the other has not acked: the
  // peer's segments at our rcv_nxt carry data we cannot take, but their
  // ACK and window must count, or neither end ever moves again.
  ConnFixture f;
  f.Established();
  // Fill the window up to the edge the ACKs offer.
  uint32_t edge = f.peer_nxt() + f.conn().rcv_wnd();
  while (SeqLt(f.peer_nxt(), edge)) {
    f.ReceiveData(std::min<uint32_t>(edge - f.peer_nxt(), 1000));
    for (const auto& s : f.TakeSent()) edge = s.seg.ack + (uint32_t(s.seg.window) << f.conn().rcv_wscale());
  }
  const std::size_t unread = f.conn().readable();
  std::vector<uint8_t> data(500, 0x5a);
  ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
  ASSERT_TRUE(f.conn().rto_at());
  f.TakeSent();

  f.Acknowledge(uint32_t(data.size()));
  TcpHeaderOut h = f.Peer(kTcpAck);
  h.window = 1000;
  std::vector<uint8_t> more(1000, 0x11);
  f.Receive(h, more);

  EXPECT_FALSE(f.conn().rto_at()) << "our data is acked: nothing is left to retransmit";
  EXPECT_EQ(f.conn().snd_wnd(), 1000u << ConnFixture::kPeerWscale);
  EXPECT_EQ(f.conn().readable(), unread) << "no data is taken into a shut window";
  ASSERT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(f.sent()[0].seg.ack, f.peer_nxt()) << "the ACK still asks for the data it refused";
  EXPECT_EQ(f.sent()[0].seg.window, 0u);
}


TEST(TcpConnSegments, AnAckPastAShrunkPeerWindowGoesAtItsRightEdge) {
  // Our data went out; then the peer shut its window without acking it.
  // An ACK at snd_nxt would lie past that window, where the peer drops it
  // unread; at the window's right edge it is taken.
  ConnFixture f;
  f.Established();
  std::vector<uint8_t> data(3000, 0x5a);
  ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
  f.TakeSent();
  TcpHeaderOut h = f.Peer(kTcpAck | kTcpPsh);
  h.window = 0;
  std::vector<uint8_t> reply(100, 0x11);
  f.Receive(h, reply);
  ASSERT_FALSE(f.sent().empty());
  EXPECT_EQ(f.sent().back().seg.seq, ConnFixture::kIss + 1);
  EXPECT_EQ(f.sent().back().seg.payload.size(), 0u);
}

TEST(TcpConnSegments, DataInsideTheOfferedWindowIsStoredWhenTheBudgetIsSpent) {
  // The window went out while the budget had room; other connections then
  // took all of it. What the peer sends into that window is still ours to
  // keep: dropping it only brings it back as retransmissions.
  ConnFixture f;
  f.Established();
  const std::size_t offered = f.conn().rcv_wnd();
  ASSERT_GT(offered, 2 * f.env().config().buf_floor);
  f.env().budget().Take(asio::ip::make_address("192.0.2.9"), f.env().budget().limit());
  const uint32_t start = f.peer_nxt();
  while (f.peer_nxt() - start < offered) {
    f.ReceiveData(std::min<std::size_t>(offered - (f.peer_nxt() - start), 1000));
  }
  EXPECT_EQ(f.conn().readable(), offered);
  ASSERT_FALSE(f.sent().empty());
  EXPECT_EQ(f.sent().back().seg.ack, start + offered);
}

TEST(TcpConnSegments, TheWindowsRightEdgeNeverMovesBackNotEvenByRounding) {
  // The reader takes nothing, so each ACK offers exactly what is left of
  // the window: an amount the scale cannot express, which rounding down
  // would pull behind the edge the peer already sent up to.
  ConnFixture f;
  f.Established();
  uint32_t edge = 0;
  int acks = 0;
  while (f.conn().rcv_wnd() > 0) {
    f.ReceiveData(std::min<std::size_t>(f.conn().rcv_wnd(), 1000));
    for (const auto& s : f.TakeSent()) {
      const uint32_t e = s.seg.ack + (uint32_t(s.seg.window) << f.conn().rcv_wscale());
      if (acks++) EXPECT_TRUE(SeqGe(e, edge)) << "edge " << e << " after " << edge;
      edge = e;
    }
  }
  EXPECT_GT(acks, 10);
}

TEST(TcpConnSegments, BareAcksOutsideTheWindowAreAnsweredAtMostEveryHalfSecond) {
  // Two ends that each refuse the other's ACKs must not answer each other
  // as fast as they can; data outside the window is still always answered.
  ConnFixture f;
  f.Established();
  f.ReceiveData(1000);
  f.ReceiveData(1000);
  f.TakeSent();
  TcpHeaderOut old = f.Peer(kTcpAck);
  old.seq = f.peer_nxt() - 52;
  for (int i = 0; i < 10; ++i) f.Receive(old);
  EXPECT_EQ(f.TakeSent().size(), 1u);
  TcpHeaderOut resent = f.Peer(kTcpAck);
  resent.seq = f.peer_nxt() - 200;
  std::vector<uint8_t> stale(100, 0x22);
  f.Receive(resent, stale);
  EXPECT_EQ(f.TakeSent().size(), 1u) << "old data draws its duplicate ACK";
  f.Advance(500ms);
  f.Receive(old);
  f.Receive(old);
  auto sent = f.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, f.peer_nxt());
}

// The round trip is timed by the send clock, not by timestamps, whose
// milliseconds would floor a short path's RTT (and so BBR's model) at 1 ms.
TEST(TcpConnSegments, ASubMillisecondRoundTripIsMeasuredAsItIs) {
  ConnFixture f;
  f.Established();
  std::vector<uint8_t> data(1000, 0x5a);
  for (uint32_t i = 1; i <= 40; ++i) {
    ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
    f.Advance(300us);
    f.Acknowledge(i * 1000);
    f.Receive(f.Peer(kTcpAck));
  }
  EXPECT_LT(f.conn().srtt(), 400us);
  EXPECT_GE(f.conn().srtt(), 300us);
}

// A writer waiting for room is woken once the ACKs have freed a batch of
// it, not once per ACK: each wake-up is a thread's, and the room one ACK
// frees is a segment or two.
TEST(TcpConnSegments, AWriterIsWokenOncePerBatchOfFreedSpace) {
  struct Counter final : TcpObserver {
    int events = 0;
    void OnTcpEvent() override { ++events; }
  } counter;
  ConnFixture f;
  f.Established();
  f.conn().SetObserver(&counter);
  std::vector<uint8_t> data(1 << 20, 0x5a);
  ASSERT_GT(f.conn().Write(data, f.now()), 0u);
  ASSERT_EQ(f.conn().writable(), 0u);
  uint32_t sent = 0, acked = 0;
  int acks = 0, seen = 0;
  while (acks < 400) {
    for (auto& s : f.TakeSent()) {
      sent = std::max<uint32_t>(sent, s.seg.seq + uint32_t(s.seg.payload.size()) - ConnFixture::kIss - 1);
    }
    ASSERT_GT(sent, acked) << "the sender stalled";
    f.Advance(100us);
    acked = std::min(sent, acked + 2 * 1228);
    f.Acknowledge(acked);
    f.Receive(f.Peer(kTcpAck));
    ++acks;
    if (counter.events == seen) continue;
    // Woken, the writer fills the room it found.
    seen = counter.events;
    EXPECT_GT(f.conn().writable(), 0u);
    f.conn().Write(data, f.now());
  }
  EXPECT_GT(counter.events, 2);
  EXPECT_LT(counter.events * 8, acks) << counter.events << " wake-ups for " << acks << " ACKs";
  f.conn().SetObserver(nullptr);
}

// A receiver short of memory may drop what it SACKed (Linux prunes its
// out-of-order queue) and then acknowledge up to it: the sender must
// resend it, and soon, or the stream waits on timeouts that resend nothing.
TEST(TcpConnSegments, SackedDataTheReceiverDroppedIsResentSoon) {
  ConnFixture f;
  f.Established();
  const uint32_t mss = 1240 - 12;
  const uint32_t start = ConnFixture::kIss + 1;
  std::vector<uint8_t> data(10 * mss, 0x5a);
  ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
  ASSERT_EQ(f.TakeSent().size(), 10u);
  f.Advance(20ms);

  // The first two are lost, the other eight SACKed: both are resent.
  TcpHeaderOut h = f.Peer(kTcpAck);
  h.sack_count = 1;
  h.sack[0] = {start + 2 * mss, start + 10 * mss};
  f.Receive(h);
  f.Advance(1ms);
  f.RunTimers();
  auto resent = f.TakeSent();
  ASSERT_GE(resent.size(), 1u);
  EXPECT_EQ(resent[0].seg.seq, start);

  // They arrive, but the receiver has thrown the rest away.
  f.Advance(20ms);
  f.Acknowledge(2 * mss);
  f.Receive(f.Peer(kTcpAck));
  f.TakeSent();
  ASSERT_TRUE(f.conn().rto_at());
  EXPECT_LT(*f.conn().rto_at() - f.now(), f.env().config().rto_min) << "found at once, not after a full timeout";
  f.Advance(*f.conn().rto_at() - f.now());
  f.RunTimers();
  resent = f.TakeSent();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].seg.seq, start + 2 * mss);
  EXPECT_EQ(resent[0].seg.payload.size(), mss);

  // What follows is resent as the ACKs come, not taken as delivered.
  f.Advance(20ms);
  f.Acknowledge(3 * mss);
  f.Receive(f.Peer(kTcpAck));
  resent = f.TakeSent();
  ASSERT_GE(resent.size(), 1u);
  EXPECT_EQ(resent[0].seg.seq, start + 3 * mss);
}

// An abort resets the peer while it holds a connection to us, never before
// our SYN is answered nor in TIME-WAIT; closing the stack follows the same
// rule.
TEST(TcpConnSegments, AnAbortResetsThePeerInTheStatesThatHaveOne) {
  // Each step from the established connection (ours closed: FIN; the
  // peer's FIN; our FIN acknowledged).
  enum class Step { Close, PeerFin, Acked };
  struct Case {
    TcpState state;
    bool established;
    std::vector<Step> steps;
    bool rst;
  };
  const std::vector<Case> cases = {
      {TcpState::SynSent, false, {}, false},
      {TcpState::Established, true, {}, true},
      {TcpState::FinWait1, true, {Step::Close}, true},
      {TcpState::FinWait2, true, {Step::Close, Step::Acked}, true},
      {TcpState::Closing, true, {Step::Close, Step::PeerFin}, true},
      {TcpState::TimeWait, true, {Step::Close, Step::Acked, Step::PeerFin}, false},
      {TcpState::CloseWait, true, {Step::PeerFin}, true},
      {TcpState::LastAck, true, {Step::PeerFin, Step::Close}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TcpStateName(c.state));
    ConnFixture f;
    if (c.established) {
      f.Established();
    } else {
      f.SynSent();
    }
    for (Step step : c.steps) {
      switch (step) {
        case Step::Close: f.conn().Close(f.now()); break;
        case Step::PeerFin: f.ReceiveData(0, 0, kTcpAck | kTcpFin); break;
        case Step::Acked:
          f.Acknowledge(1);
          f.Receive(f.Peer(kTcpAck));
          break;
      }
    }
    ASSERT_EQ(f.conn().state(), c.state);
    f.TakeSent();
    f.conn().Abort(f.now());
    const auto sent = f.TakeSent();
    EXPECT_EQ(!sent.empty() && sent.back().seg.has(kTcpRst), c.rst);
    EXPECT_EQ(AbortSendsRst(c.state), c.rst);
  }
  EXPECT_TRUE(AbortSendsRst(TcpState::SynReceived));
  EXPECT_FALSE(AbortSendsRst(TcpState::Listen));
  EXPECT_FALSE(AbortSendsRst(TcpState::Closed));
}

// A stream closed with data still queued goes on sending it for as long as
// the peer takes it, however slowly: only an orphan that stops making
// progress for the linger time is given up (reset), as Linux does.
TEST(TcpConnSegments, AClosedStreamSendsItsDataOutHoweverSlowAndGivesUpOnlyWhenItStalls) {
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "the peer stops taking data" : "a slow peer");
    ConnFixture f;
    f.Established();
    const std::vector<uint8_t> data(100000, 0x5a);  // 82 segments, one a second: past the 60 s linger
    ASSERT_EQ(f.conn().Write(data, f.now()), data.size());
    f.conn().Close(f.now());
    uint32_t sent = 0;
    bool reset = false, fin = false;
    for (int second = 0; second < 300 && !reset && !fin; ++second) {
      for (auto& s : f.TakeSent()) {
        reset = reset || s.seg.has(kTcpRst);
        fin = fin || s.seg.has(kTcpFin);
        sent = std::max<uint32_t>(sent, s.seg.seq + uint32_t(s.seg.payload.size()) - ConnFixture::kIss - 1);
      }
      f.Advance(1s);
      if (!stall || second < 30) {
        // Everything sent so far taken, room for one more segment.
        f.Acknowledge(sent);
        TcpHeaderOut h = f.Peer(kTcpAck);
        h.window = 10;  // x 128: 1280 bytes
        f.Receive(h);
      }
      f.RunTimers();
    }
    if (stall) {
      EXPECT_TRUE(reset) << "an orphan that makes no progress is given up";
      EXPECT_LT(sent, data.size());
    } else {
      EXPECT_FALSE(reset) << "given up after " << sent << " of " << data.size() << " bytes";
      EXPECT_TRUE(fin);
      EXPECT_EQ(sent, data.size());
    }
  }
}

// The list of out-of-order blocks is bounded (64), but a segment that
// extends a block it holds adds none and is taken and SACKed: refused, it
// was a hole the sender could not see, resent once data past it was
// SACKed, and each such hole kept the list full.
TEST(TcpConnSegments, AFullListOfOutOfOrderBlocksStillTakesWhatExtendsOne) {
  ConnFixture f;
  f.Established();
  const uint32_t start = f.peer_nxt();
  for (uint32_t i = 0; i < 64; ++i) f.ReceiveData(100, 200 * i + 100);  // [100, 200), [300, 400), ...
  f.TakeSent();
  auto first_block = [&] {
    auto acks = f.TakeSent();
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_GE(acks.back().seg.opts.sack_count, 1);
    return acks.back().seg.opts.sack[0];
  };
  // A 65th block is refused: the ACK reports the block of the last arrival.
  f.ReceiveData(100, 200 * 64 + 100);
  SackBlock b = first_block();
  EXPECT_EQ(b.left, start + 200 * 63 + 100);
  EXPECT_EQ(b.right, start + 200 * 63 + 200);
  // Half of the hole after [100, 200) extends that block.
  f.ReceiveData(50, 200);
  b = first_block();
  EXPECT_EQ(b.left, start + 100);
  EXPECT_EQ(b.right, start + 250);
  // The first hole filled: everything up to the next hole is in order.
  f.ReceiveData(100);
  auto acks = f.TakeSent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seg.ack, start + 250);
}

}  // namespace
}  // namespace copse::netstack
