#include "copse/netstack/tcp_segment.hpp"

#include <gtest/gtest.h>

#include "copse/netstack/checksum.hpp"
#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack {
namespace {

const auto kSrc = asio::ip::make_address("10.0.0.1");
const auto kDst = asio::ip::make_address("10.0.0.2");

TEST(TcpSegment, OptionsSurviveARoundTripAndTheChecksumVerifies) {
  struct Case {
    const char* name;
    TcpHeaderOut h;
  };
  TcpHeaderOut syn;
  syn.flags = kTcpSyn;
  syn.mss = 1240;
  syn.wscale = 8;
  syn.sack_permitted = true;
  syn.ts = true;
  syn.ts_val = 0xdeadbeef;
  TcpHeaderOut sack;
  sack.flags = kTcpAck;
  sack.ts = true;
  sack.ts_val = 7;
  sack.ts_ecr = 9;
  sack.sack_count = 3;
  sack.sack[0] = {0xfffffff0u, 0x10};  // across the wrap
  sack.sack[1] = {100, 200};
  sack.sack[2] = {300, 400};
  TcpHeaderOut plain_sackok;
  plain_sackok.flags = kTcpSyn | kTcpAck;
  plain_sackok.sack_permitted = true;
  const Case cases[] = {{"syn", syn}, {"sack", sack}, {"sackok-no-ts", plain_sackok}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHeaderOut h = c.h;
    h.src_port = 1234;
    h.dst_port = 80;
    h.seq = 0x80000001;
    h.ack = 42;
    h.window = 5000;
    std::size_t hl = TcpHeaderLen(h);
    ASSERT_EQ(hl % 4, 0u);
    ASSERT_LE(hl, kTcpHeaderMax);
    Packet p = NewTcpPacket(hl, 3);
    std::memcpy(p->data() + hl, "abc", 3);
    WriteTcpHeader(*p, h, kSrc, kDst);
    // Summing the segment with its checksum in place gives zero.
    uint32_t sum = PseudoHeaderSum(kSrc, kDst, 6, uint32_t(p->size()));
    EXPECT_EQ(ChecksumFinish(ChecksumAdd(p->bytes(), sum)), 0);

    auto s = ParseTcpSegment(p->bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->src_port, 1234);
    EXPECT_EQ(s->seq, 0x80000001u);
    EXPECT_EQ(s->ack, 42u);
    EXPECT_EQ(s->flags, h.flags);
    EXPECT_EQ(s->window, 5000);
    EXPECT_EQ(s->opts.mss, h.mss);
    EXPECT_EQ(s->opts.wscale, h.wscale);
    EXPECT_EQ(s->opts.sack_permitted, h.sack_permitted);
    EXPECT_EQ(s->opts.ts_val.has_value(), h.ts);
    if (h.ts) {
      EXPECT_EQ(*s->opts.ts_val, h.ts_val);
      EXPECT_EQ(s->opts.ts_ecr, h.ts_ecr);
    }
    ASSERT_EQ(s->opts.sack_count, h.sack_count);
    for (int i = 0; i < h.sack_count; ++i) {
      EXPECT_EQ(s->opts.sack[i].left, h.sack[i].left);
      EXPECT_EQ(s->opts.sack[i].right, h.sack[i].right);
    }
    EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), "abc");
    EXPECT_EQ(s->seg_len(), 3u + (h.flags & kTcpSyn ? 1 : 0));
  }
}

std::vector<uint8_t> Header(uint8_t offset_words, std::vector<uint8_t> opts) {
  std::vector<uint8_t> b(20, 0);
  b[12] = uint8_t(offset_words << 4);
  b[13] = kTcpSyn;
  b.insert(b.end(), opts.begin(), opts.end());
  return b;
}

TEST(TcpSegment, MalformedHeadersAreRejected) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"short", std::vector<uint8_t>(19, 0)},
      {"offset below 5", Header(4, {})},
      {"offset past end", Header(6, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseTcpSegment(c.bytes).has_value());
  }
}

// Every kind of malformed option is treated alike, as Linux does: the
// option is ignored and the segment kept; a length that cannot be (below
// 2, past the header) ends the options, those before it kept.
TEST(TcpSegment, MalformedOptionsAreIgnoredAndTheSegmentKept) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
    bool sack_permitted;
    bool ts;
    uint8_t sack_blocks;
  };
  // A well-formed window scale first, to show what came before is kept.
  const Case cases[] = {
      {"mss of length 3", Header(7, {2, 3, 5, 1, 3, 3, 7, 0}), {}, 7, false, false, 0},
      {"mss of length 5", Header(7, {2, 5, 5, 0xb4, 0, 1, 1, 0}), {}, {}, false, false, 0},
      {"window scale of length 4", Header(7, {2, 4, 5, 0xb4, 3, 4, 7, 0}), 1460, {}, false, false, 0},
      {"sack-permitted of length 3", Header(7, {3, 3, 7, 4, 3, 0, 0, 0}), {}, 7, false, false, 0},
      {"timestamps of length 8",
       Header(9, {3, 3, 7, 8, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), {}, 7, false, false, 0},
      {"sack of 9 bytes", Header(8, {3, 3, 7, 5, 9, 0, 0, 0, 1, 0, 0, 0}), {}, 7, false, false, 0},
      {"sack with no block", Header(7, {3, 3, 7, 5, 2, 4, 2, 0}), {}, 7, true, false, 0},
      {"option length 0", Header(7, {3, 3, 7, 2, 0, 0, 0, 0}), {}, 7, false, false, 0},
      {"option length 1", Header(7, {3, 3, 7, 4, 1, 4, 2, 0}), {}, 7, false, false, 0},
      {"option past the header", Header(7, {3, 3, 7, 1, 1, 8, 10, 0}), {}, 7, false, false, 0},
      {"kind with no length byte", Header(6, {1, 1, 1, 2}), {}, {}, false, false, 0},
      {"unknown option skipped", Header(7, {99, 4, 0, 0, 3, 3, 7, 0}), {}, 7, false, false, 0},
      {"end of options", Header(7, {3, 3, 7, 0, 2, 4, 5, 0xb4}), {}, 7, false, false, 0},
      {"all well formed",
       Header(10, {2, 4, 5, 0xb4, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1}), 1460, 7, true, true,
       0},
      {"a sack block",
       Header(8, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}), {}, {}, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseTcpSegment(c.bytes);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->has(kTcpSyn));
    EXPECT_EQ(s->opts.mss, c.mss);
    EXPECT_EQ(s->opts.wscale, c.wscale);
    EXPECT_EQ(s->opts.sack_permitted, c.sack_permitted);
    EXPECT_EQ(s->opts.ts_val.has_value(), c.ts);
    EXPECT_EQ(s->opts.sack_count, c.sack_blocks);
    EXPECT_TRUE(s->payload.empty());
  }
}

TEST(TcpSeq, ComparisonsHoldAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool lt;
  };
  const Case cases[] = {{1, 2, true},          {2, 1, false},          {0xffffffff, 0, true},
                        {0, 0xffffffff, false}, {0xfffffff0, 0x10, true}, {5, 5, false},
                        {0x7fffffff, 0x80000000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " < " << c.b);
    EXPECT_EQ(SeqLt(c.a, c.b), c.lt);
    EXPECT_EQ(SeqGt(c.b, c.a), c.lt);
  }
  EXPECT_TRUE(SeqInRange(0x2, 0xfffffffe, 0x10));
  EXPECT_FALSE(SeqInRange(0x10, 0xfffffffe, 0x10));
}

TEST(TcpSeq, SegmentAcceptabilityFollowsTheFourCases) {
  struct Case {
    const char* name;
    uint32_t seq, len, rcv_nxt, wnd;
    bool ok;
  };
  const Case cases[] = {
      {"empty at rcv_nxt, zero window", 100, 0, 100, 0, true},
      {"empty past rcv_nxt, zero window", 101, 0, 100, 0, false},
      {"data into a zero window", 100, 10, 100, 0, false},
      {"empty inside the window", 150, 0, 100, 100, true},
      {"empty at the right edge", 200, 0, 100, 100, false},
      {"empty just below rcv_nxt", 99, 0, 100, 100, false},
      {"data at rcv_nxt", 100, 10, 100, 100, true},
      {"old data ending inside the window", 95, 10, 100, 100, true},
      {"old data ending right at rcv_nxt", 90, 10, 100, 100, false},
      {"data starting in the window, running past it", 195, 10, 100, 100, true},
      {"data starting at the right edge", 200, 10, 100, 100, false},
      {"data across the wrap", 0xfffffffa, 10, 0xfffffff0, 0x20, true},
      {"old data below a wrapped rcv_nxt", 0xfffffff0, 0x10, 0x10, 100, false},
      {"a FIN alone at rcv_nxt", 100, 1, 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentAcceptable(c.seq, c.len, c.rcv_nxt, c.wnd), c.ok);
  }
}

}  // namespace
}  // namespace copse::netstack
