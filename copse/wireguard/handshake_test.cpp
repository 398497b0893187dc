#include <random>
#include <set>

#include <gtest/gtest.h>

#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using testing::Ip4Packet;
using testing::Node;
using testing::Pair;

struct RoleCase {
  const char* name;
  bool psk;
  bool a_initiates;
};

TEST(Handshake, CompletesAndCarriesPacketsBothWays) {
  const RoleCase cases[] = {
      {"a initiates", false, true},
      {"b initiates", false, false},
      {"a initiates, psk", true, true},
      {"b initiates, psk", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(Pair::Options{.psk = c.psk});
    Node& first = c.a_initiates ? pair.a : pair.b;
    Node& second = pair.other(first);
    const char* first_ip = c.a_initiates ? "10.0.0.1" : "10.0.0.2";
    const char* second_ip = c.a_initiates ? "10.0.0.2" : "10.0.0.1";

    pair.Send(first, Ip4Packet(first_ip, second_ip, 100, 0x11));
    ASSERT_EQ(second.delivered.size(), 1u);
    EXPECT_EQ(second.delivered[0]->size(), 128u);
    EXPECT_EQ(second.delivered[0]->data()[127], 0x11);
    // The packet sits at the standard headroom again, ready for the stack.
    EXPECT_EQ(second.delivered[0]->headroom(), PacketBuf::kHeadroom);

    pair.Send(second, Ip4Packet(second_ip, first_ip, 1, 0x22));
    ASSERT_EQ(first.delivered.size(), 1u);
    EXPECT_EQ(first.delivered[0]->data()[28], 0x22);

    EXPECT_EQ(first.engine.Stats().handshakes_completed, 1u);
    EXPECT_EQ(second.engine.Stats().handshakes_completed, 1u);
    EXPECT_NE(pair.PeerOf(first).last_handshake, WallTime{});
    EXPECT_NE(pair.PeerOf(second).last_handshake, WallTime{});
    EXPECT_EQ(first.engine.Stats().dropped_inbound + second.engine.Stats().dropped_inbound, 0u);
  }
}

TEST(Handshake, MismatchedPresharedKeyNeverCompletes) {
  Pair pair;
  Key other;
  RandomBytes(other);
  pair.Set(pair.b, "public_key=" + ToHex(pair.a.pub) + "\npreshared_key=" + ToHex(other) + "\n");
  pair.Send(pair.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_TRUE(pair.b.delivered.empty());
  EXPECT_EQ(pair.a.engine.Stats().handshakes_completed, 0u);
  EXPECT_GT(pair.a.engine.Stats().dropped_inbound, 0u);  // the response fails to open
}

// Captures the datagrams a sends, so a test can replay or alter them.
struct Capture {
  std::vector<Datagram> from_a;
  void Attach(Pair& pair) {
    pair.drop = [this](Node& n, Datagram& d) {
      if (n.addr.port == 1001) {
        Packet c = NewPacket();
        c->set(0, d.pkt->size());
        std::memcpy(c->data(), d.pkt->data(), d.pkt->size());
        from_a.push_back({std::move(c), d.to});
      }
      return false;
    };
  }
  Packet Copy(std::size_t i) {
    Packet c = NewPacket();
    c->set(0, from_a[i].pkt->size());
    std::memcpy(c->data(), from_a[i].pkt->data(), from_a[i].pkt->size());
    return c;
  }
};

TEST(Handshake, ForgedReplayedAndMisaddressedInputIsDropped) {
  Pair pair;
  Capture cap;
  cap.Attach(pair);
  pair.Send(pair.a, Ip4Packet("10.0.0.1", "10.0.0.2", 50));
  ASSERT_EQ(pair.b.delivered.size(), 1u);
  // from_a: [0] initiation, [1] the data packet.
  ASSERT_EQ(cap.from_a.size(), 2u);
  ASSERT_EQ(cap.from_a[1].pkt->data()[0], uint8_t(MessageType::Data));
  const auto before = pair.b.engine.Stats().dropped_inbound;

  struct Mutation {
    const char* name;
    std::size_t index;
    std::function<void(PacketBuf&)> change;
  };
  const Mutation cases[] = {
      {"replayed data", 1, [](PacketBuf&) {}},
      {"flipped ciphertext bit", 1, [](PacketBuf& p) { p.data()[20] ^= 1; }},
      {"flipped tag bit", 1, [](PacketBuf& p) { p.data()[p.size() - 1] ^= 0x80; }},
      {"unknown receiver", 1, [](PacketBuf& p) { p.data()[4] ^= 0xff; }},
      {"truncated data", 1, [](PacketBuf& p) { p.resize(31); }},
      {"nonzero reserved byte", 1, [](PacketBuf& p) { p.data()[1] = 1; }},
      {"replayed initiation", 0, [](PacketBuf&) {}},
      {"initiation with bad mac1", 0, [](PacketBuf& p) { p.data()[initiation::kMac1] ^= 1; }},
      {"short initiation", 0, [](PacketBuf& p) { p.resize(147); }},
      {"unknown type", 0, [](PacketBuf& p) { p.data()[0] = 9; }},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = cap.Copy(c.index);
    c.change(*p);
    pair.b.engine.OnDatagram(std::move(p), pair.a.addr, pair.now, pair.b.out);
    ++n;
    EXPECT_EQ(pair.b.engine.Stats().dropped_inbound, before + n);
    EXPECT_TRUE(pair.b.out.send.empty()) << "nothing is answered";
    EXPECT_TRUE(pair.b.out.deliver.empty());
  }
  EXPECT_EQ(pair.b.delivered.size(), 1u);
}

TEST(Handshake, LossyDuplicatingLinkNeverDeliversTwice) {
  Pair pair;
  std::mt19937 rng(7);
  pair.drop = [&](Node&, Datagram&) { return rng() % 100 < 30; };
  pair.duplicate = [&](Node&, Datagram&) { return rng() % 100 < 30; };
  // a sends one numbered packet a second for five minutes, across rekeys.
  constexpr int kPackets = 300;
  for (int i = 0; i < kPackets; ++i) {
    Packet p = Ip4Packet("10.0.0.1", "10.0.0.2", 2);
    p->data()[28] = uint8_t(i >> 8);
    p->data()[29] = uint8_t(i);
    pair.Send(pair.a, std::move(p));
    pair.Advance(std::chrono::seconds(1));
  }
  std::set<int> seen;
  for (const auto& p : pair.b.delivered) {
    const int n = p->data()[28] << 8 | p->data()[29];
    EXPECT_TRUE(seen.insert(n).second) << "packet " << n << " delivered twice";
  }
  // Most get through: lost handshakes are retried, sessions are renewed.
  EXPECT_GT(seen.size(), kPackets / 2u);
  EXPECT_GE(pair.a.engine.Stats().handshakes_completed, 2u);
}

TEST(CryptokeyRouting, SourceAndDestinationMustBelongToAPeer) {
  Pair pair;
  // a claims a source address that b gave to no one: dropped on arrival.
  pair.Send(pair.a, Ip4Packet("10.9.9.9", "10.0.0.2", 10));
  EXPECT_TRUE(pair.b.delivered.empty());
  EXPECT_EQ(pair.b.engine.Stats().dropped_inbound, 1u);
  // No peer owns the destination: dropped before any handshake.
  pair.Send(pair.b, Ip4Packet("10.0.0.2", "10.0.0.77", 10));
  EXPECT_EQ(pair.b.engine.Stats().dropped_no_peer, 1u);
}

TEST(CryptokeyRouting, Ipv6PacketsAndPacketsOffTheStandardOffset) {
  Pair pair;
  pair.Set(pair.a, "public_key=" + ToHex(pair.b.pub) + "\nallowed_ip=fd00::2/128\n");
  pair.Set(pair.b, "public_key=" + ToHex(pair.a.pub) + "\nallowed_ip=fd00::1/128\n");
  pair.Send(pair.a, testing::Ip6Packet("fd00::1", "fd00::2", 30));
  ASSERT_EQ(pair.b.delivered.size(), 1u);
  EXPECT_EQ(pair.b.delivered[0]->size(), 78u);
  // A source b did not give to a is refused for IPv6 too.
  pair.Send(pair.a, testing::Ip6Packet("fd00::9", "fd00::2", 30));
  EXPECT_EQ(pair.b.delivered.size(), 1u);
  // A packet with no headroom still goes out intact.
  Packet p = Ip4Packet("10.0.0.1", "10.0.0.2", 20, 0x33);
  std::memmove(p->storage(), p->data(), p->size());
  p->set(0, p->size());
  pair.Send(pair.a, std::move(p));
  ASSERT_EQ(pair.b.delivered.size(), 2u);
  EXPECT_EQ(pair.b.delivered[1]->data()[47], 0x33);
}

TEST(CryptokeyRouting, LongestPrefixWinsForBothFamilies) {
  AllowedIps<int> t;
  int wide = 1, narrow = 2, v6 = 3, host6 = 4;
  t.Insert(*ParsePrefix("10.0.0.0/8"), &wide);
  t.Insert(*ParsePrefix("10.1.0.0/16"), &narrow);
  t.Insert(*ParsePrefix("fd00::/8"), &v6);
  t.Insert(*ParsePrefix("fd00::5/128"), &host6);
  auto v4 = [&](const char* s) { return t.Lookup4(asio::ip::make_address_v4(s).to_bytes().data()); };
  auto v6l = [&](const char* s) { return t.Lookup6(asio::ip::make_address_v6(s).to_bytes().data()); };
  EXPECT_EQ(v4("10.2.3.4"), &wide);
  EXPECT_EQ(v4("10.1.3.4"), &narrow);
  EXPECT_EQ(v4("11.0.0.1"), nullptr);
  EXPECT_EQ(v6l("fd00::5"), &host6);
  EXPECT_EQ(v6l("fd00::6"), &v6);
  EXPECT_EQ(v6l("fe00::5"), nullptr);
  // Re-inserting a prefix moves it; removing an owner leaves the others.
  t.Insert(*ParsePrefix("10.1.0.0/16"), &wide);
  t.RemoveOwner(&wide);
  EXPECT_EQ(v4("10.1.3.4"), nullptr);
  EXPECT_EQ(v6l("fd00::6"), &v6);
}

TEST(Roaming, EndpointFollowsLatestAuthenticatedPacket) {
  Pair pair;
  pair.Send(pair.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(pair.b.delivered.size(), 1u);
  // a moves to a new address; its next packet is sent from there.
  pair.a.addr = {asio::ip::make_address("2001:db8::1"), 4000};
  pair.Send(pair.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(pair.b.delivered.size(), 2u);
  EXPECT_EQ(pair.PeerOf(pair.b).endpoint, pair.a.addr);
  EXPECT_NE(pair.b.engine.Get(pair.now).find("endpoint=[2001:db8::1]:4000\n"), std::string::npos);
  // A forged packet from elsewhere does not move it.
  Packet junk = Ip4Packet("1.1.1.1", "2.2.2.2", 40);
  junk->data()[0] = 4;
  junk->data()[1] = junk->data()[2] = junk->data()[3] = 0;
  pair.b.engine.OnDatagram(std::move(junk), {asio::ip::make_address("198.51.100.9"), 9}, pair.now, pair.b.out);
  EXPECT_EQ(pair.PeerOf(pair.b).endpoint, pair.a.addr);
}

}  // namespace
}  // namespace copse::wireguard
