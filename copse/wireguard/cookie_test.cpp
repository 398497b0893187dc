#include <gtest/gtest.h>

#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using testing::CountType;
using testing::Ip4Packet;
using testing::Node;
using testing::Pair;

Packet CopyOf(const PacketBuf& p) {
  Packet c = NewPacket();
  c->set(0, p.size());
  std::memcpy(c->data(), p.data(), p.size());
  return c;
}

TEST(CookiePath, AFloodOfValidMac1TurnsOnCookieReplies) {
  Pair p(Pair::Options{.under_load = 4});
  // One genuine initiation from a, replayed by a flooder from its own address:
  // mac1 is valid, so without cookies b would do the handshake's work each time.
  std::vector<Packet> captured;
  p.drop = [&](Node& n, Datagram& d) {
    if (n.addr.port == 1001 && d.pkt->data()[0] == uint8_t(MessageType::Initiation)) {
      captured.push_back(CopyOf(*d.pkt));
      return true;
    }
    return false;
  };
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(captured.size(), 1u);
  const AddrPort flooder{asio::ip::make_address("198.51.100.7"), 7777};
  for (int i = 0; i < 20; ++i) p.b.engine.OnDatagram(CopyOf(*captured[0]), flooder, p.now, p.b.out);
  // The first four are below the load mark (one is consumed, three are
  // replays); the other sixteen get a cookie reply and nothing more.
  EXPECT_EQ(p.b.engine.Stats().cookie_replies_sent, 16u);
  std::size_t cookies = 0;
  for (const auto& d : p.b.out.send) {
    EXPECT_TRUE(d.to == flooder);
    cookies += d.pkt->size() == cookie_reply::kSize;
  }
  EXPECT_EQ(cookies, 16u);
}

TEST(CookiePath, UnderLoadTheHandshakeCompletesThroughCookies) {
  Pair p(Pair::Options{.under_load = 0});  // both sides demand mac2 on every handshake message
  p.record = true;
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(p.a.engine.Stats().handshakes_completed, 0u);
  p.Advance(std::chrono::seconds(12));  // two retries: one to earn each side's cookie
  EXPECT_GE(CountType(p.b.sent_log, MessageType::CookieReply), 1u);
  EXPECT_GE(CountType(p.a.sent_log, MessageType::CookieReply), 1u);
  EXPECT_EQ(p.a.engine.Stats().handshakes_completed, 1u);
  EXPECT_EQ(p.b.delivered.size(), 1u) << "the staged packet arrives after all";
}

TEST(CookiePath, ForgedCookieRepliesAndBadMac1GetNoWork) {
  Pair p(Pair::Options{.under_load = 0});
  // An initiation whose mac1 is wrong is never answered, not even with a cookie.
  p.drop = [&](Node& n, Datagram& d) {
    if (n.addr.port == 1001 && d.pkt->data()[0] == uint8_t(MessageType::Initiation)) {
      d.pkt->data()[initiation::kMac1] ^= 1;
    }
    return false;
  };
  p.record = true;
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(CountType(p.b.sent_log, MessageType::CookieReply), 0u);
  EXPECT_EQ(p.b.engine.Stats().dropped_inbound, 1u);

  // A cookie reply that does not open under a's last mac1 is dropped.
  Packet forged = NewPacket();
  forged->set(0, cookie_reply::kSize);
  std::memset(forged->data(), 0x5a, cookie_reply::kSize);
  StoreType(forged->data(), MessageType::CookieReply);
  Store32(forged->data() + cookie_reply::kReceiver, p.PeerOf(p.a).hs.local_index);
  const auto before = p.a.engine.Stats().dropped_inbound;
  p.a.engine.OnDatagram(std::move(forged), p.b.addr, p.now, p.a.out);
  EXPECT_EQ(p.a.engine.Stats().dropped_inbound, before + 1);
}

}  // namespace
}  // namespace copse::wireguard
