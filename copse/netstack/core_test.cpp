// The IP core on its own: what it accepts, drops, answers and reassembles.
#include "copse/netstack/core.hpp"

#include <functional>
#include <gtest/gtest.h>

#include "copse/netstack/testing/ip_builder.hpp"
#include "copse/testing/packet_link.hpp"

namespace copse::netstack {
namespace {

using namespace copse::netstack::testing;
using asio::ip::make_address;

struct Received {
  AddrPort from;
  Bytes data;
};

// One core with a capturing output and a UDP port 7 that records datagrams.
class CoreFixture {
 public:
  explicit CoreFixture(const char* local, const char* peer)
      : local_(make_address(local)),
        peer_(make_address(peer)),
        core_({local_, 1280, [this](std::span<Packet> p) {
                 for (auto& x : p) out_.emplace_back(x->data(), x->data() + x->size());
               }}) {
    auto r = core_.UdpBind(
        7,
        [this](const AddrPort& from, PacketChain& c) {
          Bytes b(c.size());
          c.CopyTo(b);
          rx_.push_back({from, std::move(b)});
          return true;
        },
        {});
    EXPECT_TRUE(r.has_value());
  }
  void In(const Bytes& b) { core_.Input(ToPacket(b), now_); }
  Bytes UdpTo(uint16_t port, std::span<const uint8_t> payload) {
    auto u = Udp(peer_, local_, 5000, port, payload);
    return local_.is_v6() ? Ipv6(peer_, local_, 17, u) : Ipv4(peer_, local_, 17, u);
  }

  asio::ip::address local_, peer_;
  std::vector<Bytes> out_;
  std::vector<Received> rx_;
  Core core_;
  Time now_ = Time(std::chrono::hours(1000));
};

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

struct Mutation {
  const char* name;
  std::function<void(Bytes&)> mutate;
  bool delivered;
  int icmp = -1;  // type << 8 | code of the error sent back, if any
};

// Checks the one ICMP error a fixture sent: type, code, pointer word, and
// that it quotes the offending packet from its start.
void ExpectIcmpError(const Bytes& out, bool v6, int type_code, const Bytes& offending,
                     uint32_t word = 0) {
  std::size_t hl = v6 ? 40 : 20;
  ASSERT_GE(out.size(), hl + 8);
  EXPECT_EQ(out[hl], type_code >> 8);
  EXPECT_EQ(out[hl + 1], type_code & 0xff);
  EXPECT_EQ((uint32_t(out[hl + 4]) << 24) | (out[hl + 5] << 16) | (out[hl + 6] << 8) | out[hl + 7], word);
  std::size_t quoted = out.size() - hl - 8;
  EXPECT_EQ(quoted, std::min(offending.size(), (v6 ? 1280u : 576u) - hl - 8));
  EXPECT_EQ(0, std::memcmp(out.data() + hl + 8, offending.data(), quoted));
}

TEST(IpInput, Ipv4HeadersCheckedAndMalformedDropped) {
  auto fix_ip_sum = [](Bytes& p) {
    std::size_t ihl = (p[0] & 0xf) * 4;
    StoreBe16(&p[10], 0);
    StoreBe16(&p[10], ChecksumFinish(ChecksumAdd({p.data(), ihl})));
  };
  const Mutation cases[] = {
      {"valid", [](Bytes&) {}, true},
      {"link padding after the datagram", [](Bytes& p) { p.resize(p.size() + 6, 0xee); }, true},
      {"truncated header", [](Bytes& p) { p.resize(19); }, false},
      {"version 5", [&](Bytes& p) { p[0] = 0x55; fix_ip_sum(p); }, false},
      {"ihl below 5", [&](Bytes& p) { p[0] = 0x44; fix_ip_sum(p); }, false},
      {"ihl beyond the packet", [&](Bytes& p) { p[0] = 0x4f; }, false},
      {"total length beyond the packet", [&](Bytes& p) { StoreBe16(&p[2], uint16_t(p.size() + 1)); fix_ip_sum(p); }, false},
      {"total length below the header", [&](Bytes& p) { StoreBe16(&p[2], 12); fix_ip_sum(p); }, false},
      {"header checksum wrong", [](Bytes& p) { p[10] ^= 1; }, false},
      {"another destination", [&](Bytes& p) { p[19] = 9; fix_ip_sum(p); }, false},
      {"broadcast source", [&](Bytes& p) { std::memset(&p[12], 0xff, 4); fix_ip_sum(p); }, false},
      {"udp checksum wrong", [](Bytes& p) { p[27] ^= 0x10; }, false},
      {"udp length beyond the datagram", [](Bytes& p) { StoreBe16(&p[24], 100); }, false},
      {"udp length below its header", [](Bytes& p) { StoreBe16(&p[24], 7); }, false},
      {"unknown protocol: protocol unreachable", [&](Bytes& p) { p[9] = 99; fix_ip_sum(p); }, false, 0x0302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f("10.0.0.2", "10.0.0.1");
    Bytes p = f.UdpTo(7, kHello);
    c.mutate(p);
    f.In(p);
    ASSERT_EQ(f.rx_.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(f.rx_[0].data, kHello);
      EXPECT_EQ(f.rx_[0].from, (AddrPort{f.peer_, 5000}));
    }
    if (c.icmp < 0) {
      EXPECT_TRUE(f.out_.empty()) << "nothing is answered";
    } else {
      ASSERT_EQ(f.out_.size(), 1u);
      ExpectIcmpError(f.out_[0], false, c.icmp, p);
    }
  }
}

TEST(IpInput, Ipv4OptionsAreSkipped) {
  CoreFixture f("10.0.0.2", "10.0.0.1");
  auto u = Udp(f.peer_, f.local_, 5000, 7, kHello);
  for (std::size_t words : {1, 10}) {
    f.In(Ipv4(f.peer_, f.local_, 17, u, {.option_words = words}));
  }
  ASSERT_EQ(f.rx_.size(), 2u);
  EXPECT_EQ(f.rx_[1].data, kHello);
}

TEST(IpInput, Ipv6ExtensionHeadersWalkedSafely) {
  CoreFixture base("fd00::2", "fd00::1");
  const auto u = Udp(base.peer_, base.local_, 5000, 7, kHello);
  const Bytes pad = {};
  const Bytes unknown_skip = {0x1e, 0, 0, 0, 0, 0};      // type 00xxxxxx: skip it
  const Bytes unknown_discard = {0x5e, 0, 0, 0, 0, 0};   // type 01xxxxxx: discard
  const Bytes unknown_report = {0x9e, 0, 0, 0, 0, 0};    // type 10xxxxxx: discard, report
  const Bytes overrun = {0x1e, 200};                      // option longer than its header
  struct Case {
    const char* name;
    uint8_t first;
    Bytes rest;
    bool delivered;
    int icmp = -1;         // type << 8 | code of the parameter problem, if any
    uint32_t pointer = 0;  // the offset it points at
  };
  auto routing = [&](uint8_t segments_left) {
    Bytes r = ExtHeader(17, Bytes{0, segments_left});
    return Concat({r, u});
  };
  Bytes many;  // seventeen destination-options headers in a row
  {
    Bytes tail = u;
    for (int i = 0; i < 17; ++i) tail = Concat({ExtHeader(i == 0 ? 17 : 60, pad), tail});
    many = tail;
  }
  const Case cases[] = {
      {"plain", 17, u, true},
      {"hop-by-hop then destination options",
       0, Concat({ExtHeader(60, pad), ExtHeader(17, pad), u}), true},
      {"unknown option that may be skipped", 60, Concat({ExtHeader(17, unknown_skip), u}), true},
      {"unknown option that discards", 60, Concat({ExtHeader(17, unknown_discard), u}), false},
      {"unknown option that reports", 60, Concat({ExtHeader(17, unknown_report), u}), false, 0x0402, 42},
      {"option overruns its header", 60, Concat({ExtHeader(17, overrun), u}), false},
      {"hop-by-hop not first", 60, Concat({ExtHeader(0, pad), ExtHeader(17, pad), u}), false, 0x0401, 40},
      {"routing header, no segments left", 43, routing(0), true},
      {"routing header with segments left", 43, routing(1), false, 0x0400, 42},
      {"unknown next header", 99, u, false, 0x0401, 6},
      {"unknown next header after an atomic fragment", 44, Concat({FragHeader(99, 0, false, 9), u}), false, 0x0401, 40},
      {"atomic fragment", 44, Concat({FragHeader(17, 0, false, 9), u}), true},
      {"header length beyond the packet", 60, [&] { Bytes e = ExtHeader(17, pad); e[1] = 9; return Concat({e, u}); }(), false},
      {"too many extension headers", 60, many, false},
      {"no next header", 59, u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f("fd00::2", "fd00::1");
    Bytes pkt = Ipv6(f.peer_, f.local_, c.first, c.rest);
    f.In(pkt);
    ASSERT_EQ(f.rx_.size(), c.delivered ? 1u : 0u);
    if (c.delivered) EXPECT_EQ(f.rx_[0].data, kHello);
    if (c.icmp < 0) {
      EXPECT_TRUE(f.out_.empty());
    } else {
      ASSERT_EQ(f.out_.size(), 1u);
      ExpectIcmpError(f.out_[0], true, c.icmp, pkt, c.pointer);
    }
  }
  {
    SCOPED_TRACE("udp over IPv6 without a checksum");
    CoreFixture f("fd00::2", "fd00::1");
    Bytes z = u;
    StoreBe16(&z[6], 0);
    f.In(Ipv6(f.peer_, f.local_, 17, z));
    EXPECT_TRUE(f.rx_.empty());
  }
  {
    SCOPED_TRACE("payload length beyond the packet");
    CoreFixture f("fd00::2", "fd00::1");
    Bytes p = Ipv6(f.peer_, f.local_, 17, u);
    StoreBe16(&p[4], uint16_t(u.size() + 8));
    f.In(p);
    EXPECT_TRUE(f.rx_.empty());
  }
}

TEST(IcmpEcho, RepliesInBothFamilies) {
  for (auto [local, peer] : {std::pair{"10.0.0.2", "10.0.0.1"}, std::pair{"fd00::2", "fd00::1"}}) {
    SCOPED_TRACE(local);
    CoreFixture f(local, peer);
    Bytes data = Pattern(56);
    Bytes req = EchoRequest(f.peer_, f.local_, 0x1234, 7, data);
    bool v6 = f.local_.is_v6();
    f.In(v6 ? Ipv6(f.peer_, f.local_, 58, req) : Ipv4(f.peer_, f.local_, 1, req));
    ASSERT_EQ(f.out_.size(), 1u);
    const Bytes& r = f.out_[0];
    std::size_t hl = v6 ? 40 : 20;
    ASSERT_EQ(r.size(), hl + req.size());
    std::span<const uint8_t> m(r.data() + hl, req.size());
    EXPECT_EQ(m[0], v6 ? 129 : 0);
    EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), req.begin() + 4)) << "id, sequence and data kept";
    if (v6) {
      EXPECT_EQ(0, std::memcmp(&r[8], f.local_.to_v6().to_bytes().data(), 16));
      EXPECT_EQ(0, std::memcmp(&r[24], f.peer_.to_v6().to_bytes().data(), 16));
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(m, PseudoHeaderSum(f.local_, f.peer_, 58, uint32_t(m.size())))), 0);
    } else {
      EXPECT_EQ(ChecksumFinish(ChecksumAdd({r.data(), 20})), 0) << "IP header checksum";
      EXPECT_EQ(r[9], 1);
      EXPECT_EQ(0, std::memcmp(&r[16], f.peer_.to_v4().to_bytes().data(), 4));
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(m)), 0);
    }
    // A reply, or a request with a bad checksum, gets no answer.
    f.out_.clear();
    Bytes bad = req;
    bad[10] ^= 1;
    f.In(v6 ? Ipv6(f.peer_, f.local_, 58, bad) : Ipv4(f.peer_, f.local_, 1, bad));
    Bytes reply = req;
    reply[0] = v6 ? 129 : 0;
    f.In(v6 ? Ipv6(f.peer_, f.local_, 58, reply) : Ipv4(f.peer_, f.local_, 1, reply));
    EXPECT_TRUE(f.out_.empty());
  }
}

TEST(PortUnreachable, QuotesTheDatagramAndIsRateLimited) {
  for (auto [local, peer] : {std::pair{"10.0.0.2", "10.0.0.1"}, std::pair{"fd00::2", "fd00::1"}}) {
    SCOPED_TRACE(local);
    CoreFixture f(local, peer);
    bool v6 = f.local_.is_v6();
    std::size_t hl = v6 ? 40 : 20;
    Bytes big = f.UdpTo(9, Pattern(1000));
    f.In(big);
    ASSERT_EQ(f.out_.size(), 1u);
    const Bytes& r = f.out_[0];
    EXPECT_LE(r.size(), v6 ? 1280u : 576u);
    const uint8_t* m = r.data() + hl;
    EXPECT_EQ(m[0], v6 ? 1 : 3);
    EXPECT_EQ(m[1], v6 ? 4 : 3);
    std::size_t quoted = r.size() - hl - 8;
    EXPECT_EQ(quoted, std::min<std::size_t>(big.size(), (v6 ? 1280 : 576) - hl - 8));
    EXPECT_EQ(0, std::memcmp(m + 8, big.data(), quoted)) << "the offending packet from its IP header";
    std::span<const uint8_t> msg(m, r.size() - hl);
    uint32_t pseudo = v6 ? PseudoHeaderSum(f.local_, f.peer_, 58, uint32_t(msg.size())) : 0;
    EXPECT_EQ(ChecksumFinish(ChecksumAdd(msg, pseudo)), 0);

    // A burst: only the bucket's worth is answered; the rest are counted.
    f.out_.clear();
    for (int i = 0; i < 50; ++i) f.In(f.UdpTo(9, kHello));
    EXPECT_EQ(f.out_.size(), std::size_t(Core::kIcmpErrorBurst - 1));
    EXPECT_EQ(f.core_.stats().icmp_errors_limited, 50u - (Core::kIcmpErrorBurst - 1));
    // Time refills it.
    f.out_.clear();
    f.now_ += std::chrono::milliseconds(1000 / Core::kIcmpErrorsPerSecond);
    f.In(f.UdpTo(9, kHello));
    f.In(f.UdpTo(9, kHello));
    EXPECT_EQ(f.out_.size(), 1u);
    // The bound port still receives.
    f.In(f.UdpTo(7, kHello));
    EXPECT_EQ(f.rx_.size(), 1u);
  }
}

// Two cores joined by a link that reorders and duplicates: large datagrams
// leave in fragments no larger than the MTU and arrive whole.
TEST(Fragmentation, LargeDatagramsCrossInFragments) {
  for (auto [a_addr, b_addr] : {std::pair{"10.0.0.1", "10.0.0.2"}, std::pair{"fd00::1", "fd00::2"}}) {
    SCOPED_TRACE(a_addr);
    Time now = Time(std::chrono::hours(1));
    copse::testing::PacketLink link({.duplicate = 0.1, .reorder = 0.3, .delay = std::chrono::milliseconds(1), .seed = 7},
                                    [&] { return now; });
    std::vector<Bytes> wire;
    Core a({make_address(a_addr), 1280, [&](std::span<Packet> p) {
              for (auto& x : p) wire.emplace_back(x->data(), x->data() + x->size());
              link.Send(p);
            }});
    CoreFixture b(b_addr, a_addr);
    link.SetReceiver([&](std::span<Packet> p) { b.core_.Input(p, now); });
    bool v6 = a.LocalAddr().is_v6();
    const std::size_t max = v6 ? 65527 : 65507;
    for (std::size_t size : {std::size_t(0), std::size_t(1252), std::size_t(1253), std::size_t(9000), max}) {
      SCOPED_TRACE(size);
      Bytes payload = Pattern(size, uint8_t(size));
      b.rx_.clear();
      wire.clear();
      ASSERT_TRUE(a.UdpSend(4000, {b.local_, 7}, payload, now).has_value());
      now += std::chrono::milliseconds(20);
      link.Poll(now);
      ASSERT_EQ(b.rx_.size(), 1u) << "exactly once, despite duplicates";
      EXPECT_EQ(b.rx_[0].data, payload);
      EXPECT_EQ(b.rx_[0].from, (AddrPort{a.LocalAddr(), 4000}));
      for (const auto& w : wire) EXPECT_LE(w.size(), 1280u);
      std::size_t expect_frags = size + 8 + (v6 ? 40 : 20) <= 1280 ? 1 : (size + 8 + (v6 ? 1231 : 1255)) / (v6 ? 1232 : 1256);
      EXPECT_EQ(wire.size(), expect_frags);
    }
    EXPECT_FALSE(a.UdpSend(4000, {b.local_, 7}, Bytes(max + 1), now).has_value());
    // Duplicates that come after their datagram was complete start a new
    // reassembly; it ends with its timeout.
    b.core_.OnTimers(now + Core::kReassemblyTimeout);
    EXPECT_FALSE(b.core_.NextDeadline().has_value()) << "no reassembly left behind";
  }
}

// Fragments of one IPv4 datagram of `total` payload bytes to port 7, from
// the fixture's peer or from another source.
std::vector<Bytes> V4Fragments(CoreFixture& f, const Bytes& payload, uint16_t id, std::size_t per = 512,
                               std::optional<asio::ip::address> from = std::nullopt) {
  const asio::ip::address src = from.value_or(f.peer_);
  Bytes u = Udp(src, f.local_, 5000, 7, payload);
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < u.size(); off += per) {
    std::size_t n = std::min(per, u.size() - off);
    out.push_back(Ipv4(src, f.local_, 17, {u.data() + off, n},
                       {.id = id, .frag_offset = uint32_t(off), .more = off + n < u.size()}));
  }
  return out;
}

TEST(Reassembly, OverlapsTimeoutsAndLimits) {
  const Bytes payload = Pattern(2000);
  {
    SCOPED_TRACE("out of order, with an exact duplicate");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    auto fr = V4Fragments(f, payload, 1);
    f.In(fr[3]);
    f.In(fr[1]);
    f.In(fr[1]);
    f.In(fr[0]);
    f.In(fr[2]);
    ASSERT_EQ(f.rx_.size(), 1u);
    EXPECT_EQ(f.rx_[0].data, payload);
  }
  {
    SCOPED_TRACE("an overlapping fragment discards the datagram");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    auto fr = V4Fragments(f, payload, 1);
    Bytes u = Udp(f.peer_, f.local_, 5000, 7, payload);
    // Same start as the second fragment, but longer: overlaps the third.
    Bytes overlap = Ipv4(f.peer_, f.local_, 17, {u.data() + 512, 1024}, {.id = 1, .frag_offset = 512, .more = true});
    f.In(fr[0]);
    f.In(fr[1]);
    f.In(overlap);
    f.In(fr[2]);
    f.In(fr[3]);
    EXPECT_TRUE(f.rx_.empty());
  }
  {
    SCOPED_TRACE("an incomplete datagram expires");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    auto fr = V4Fragments(f, payload, 1);
    f.In(fr[0]);
    f.In(fr[1]);
    auto deadline = f.core_.NextDeadline();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, f.now_ + Core::kReassemblyTimeout);
    f.now_ = *deadline;
    f.core_.OnTimers(f.now_);
    EXPECT_FALSE(f.core_.NextDeadline().has_value());
    // The sender hears of it: time exceeded in reassembly, quoting the
    // first fragment from its IP header.
    ASSERT_EQ(f.out_.size(), 1u);
    const Bytes& te = f.out_[0];
    EXPECT_EQ(te[20], 11);
    EXPECT_EQ(te[21], 1);
    EXPECT_EQ(0, std::memcmp(&te[16], f.peer_.to_v4().to_bytes().data(), 4));
    EXPECT_EQ(0, std::memcmp(&te[28], fr[0].data(), std::min<std::size_t>(fr[0].size(), te.size() - 28)));
    EXPECT_EQ(ChecksumFinish(ChecksumAdd({te.data() + 20, te.size() - 20})), 0);
    f.In(fr[2]);
    f.In(fr[3]);
    EXPECT_TRUE(f.rx_.empty()) << "the late half alone is not a datagram";
    f.now_ += Core::kReassemblyTimeout;
    f.core_.OnTimers(f.now_);
    EXPECT_EQ(f.out_.size(), 1u) << "no error without the first fragment to quote";
  }
  {
    SCOPED_TRACE("a fragment reaching past 65,535 bytes");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    Bytes chunk = Pattern(16);
    f.In(Ipv4(f.peer_, f.local_, 17, chunk, {.id = 3, .frag_offset = 65528, .more = false}));
    EXPECT_FALSE(f.core_.NextDeadline().has_value()) << "not kept";
  }
  {
    SCOPED_TRACE("a middle fragment not a multiple of 8");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    f.In(Ipv4(f.peer_, f.local_, 17, Pattern(100), {.id = 3, .frag_offset = 0, .more = true}));
    EXPECT_FALSE(f.core_.NextDeadline().has_value());
  }
  {
    SCOPED_TRACE("concurrent reassemblies are bounded; completed ones free their slot");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    // Four sources, each up to its share, fill the table.
    for (int src = 0; src < 4; ++src) {
      auto addr = make_address("10.0.1." + std::to_string(src + 1));
      for (uint16_t id = 0; id < Core::kMaxReassembliesPerSource; ++id) {
        f.In(V4Fragments(f, payload, id, 512, addr)[0]);
      }
    }
    EXPECT_EQ(f.core_.stats().frag_dropped, 0u);
    auto fr = V4Fragments(f, payload, 1000);
    for (auto& x : fr) f.In(x);
    EXPECT_TRUE(f.rx_.empty()) << "no room for a new one while the table is full";
    f.now_ += Core::kReassemblyTimeout;
    f.core_.OnTimers(f.now_);
    for (auto& x : fr) f.In(x);
    EXPECT_EQ(f.rx_.size(), 1u);
  }
  {
    SCOPED_TRACE("one source holds at most a quarter of the datagrams");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    for (uint16_t id = 0; id < 70; ++id) f.In(V4Fragments(f, payload, id)[0]);
    EXPECT_EQ(f.core_.stats().frag_dropped, 70 - Core::kMaxReassembliesPerSource);
    auto other = make_address("10.0.0.9");
    for (auto& x : V4Fragments(f, Pattern(700), 1, 512, other)) f.In(x);
    ASSERT_EQ(f.rx_.size(), 1u) << "another source's two fragments are reassembled";
    EXPECT_EQ(f.rx_[0].from.addr, other);
    for (auto& x : V4Fragments(f, Pattern(700), 2000)) f.In(x);
    EXPECT_EQ(f.rx_.size(), 1u) << "the full source itself waits for its share";
  }
  {
    SCOPED_TRACE("one source holds at most a quarter of the fragments");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    // Slivers short of complete: 120 fragments of each of three datagrams.
    for (uint16_t id = 0; id < 3; ++id) {
      auto slivers = V4Fragments(f, Pattern(1000), id, 8);
      for (std::size_t i = 0; i < 120; ++i) f.In(slivers[i]);
    }
    EXPECT_EQ(f.core_.stats().frag_dropped, 3 * 120 - Core::kMaxReassemblyPacketsPerSource);
    auto other = make_address("10.0.0.9");
    for (auto& x : V4Fragments(f, Pattern(700), 1, 512, other)) f.In(x);
    EXPECT_EQ(f.rx_.size(), 1u);
    f.now_ += Core::kReassemblyTimeout;
    f.core_.OnTimers(f.now_);
    for (auto& x : V4Fragments(f, Pattern(700), 9)) f.In(x);
    EXPECT_EQ(f.rx_.size(), 2u) << "expired datagrams give their share back";
  }
  {
    SCOPED_TRACE("a datagram in too many slivers is given up, and frees its share");
    CoreFixture f("10.0.0.2", "10.0.0.1");
    auto slivers = V4Fragments(f, payload, 5, 8);  // 2008 bytes in 8-byte pieces
    for (std::size_t i = 0; i < Core::kMaxFragmentsPerDatagram; ++i) f.In(slivers[i]);
    EXPECT_TRUE(f.core_.NextDeadline().has_value());
    f.In(slivers[Core::kMaxFragmentsPerDatagram]);
    EXPECT_FALSE(f.core_.NextDeadline().has_value());
    for (auto& x : V4Fragments(f, payload, 6)) f.In(x);
    EXPECT_EQ(f.rx_.size(), 1u) << "others still get through";
  }
  {
    SCOPED_TRACE("IPv6: fragments with destination options after the fragment header");
    CoreFixture f("fd00::2", "fd00::1");
    Bytes inner = Concat({ExtHeader(17, Bytes{}), Udp(f.peer_, f.local_, 5000, 7, payload)});
    std::size_t per = 1000;
    for (std::size_t off = 0; off < inner.size(); off += per) {
      std::size_t n = std::min(per, inner.size() - off);
      Bytes frag = Concat({FragHeader(60, uint32_t(off), off + n < inner.size(), 77), {inner.data() + off, n}});
      f.In(Ipv6(f.peer_, f.local_, 44, frag));
    }
    ASSERT_EQ(f.rx_.size(), 1u);
    EXPECT_EQ(f.rx_[0].data, payload);
  }
}

}  // namespace
}  // namespace copse::netstack
