#include <gtest/gtest.h>

#include "copse/base/text.hpp"
#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using testing::CountType;
using testing::Ip4Packet;
using testing::Node;
using testing::Pair;

bool IsKeepalive(const Datagram& d) {
  return d.pkt->data()[0] == uint8_t(MessageType::Data) && d.pkt->size() == 32;
}
std::size_t keepalives(const std::vector<Datagram>& log) {
  std::size_t n = 0;
  for (const auto& d : log) n += IsKeepalive(d);
  return n;
}

// A pair that completed one handshake started by a, with traffic recorded.
struct Established : Pair {
  Established() : Pair(Options{}) {
    record = true;
    Send(a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
    EXPECT_EQ(b.delivered.size(), 1u);
    Advance(std::chrono::seconds(11));  // b's keepalive answers the packet
    a.sent_log.clear();
    b.sent_log.clear();
  }
};

TEST(Timers, InitiatorRekeysAfterTimeResponderDoesNot) {
  Established p;
  p.Advance(std::chrono::seconds(100));
  p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 0u) << "too early";
  p.Advance(std::chrono::seconds(21));  // past 120 s
  p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  EXPECT_EQ(CountType(p.b.sent_log, MessageType::Initiation), 0u) << "the responder waits for the initiator";
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 1u);
  EXPECT_EQ(p.a.engine.Stats().handshakes_completed, 2u);
  EXPECT_EQ(p.b.delivered.size(), 3u) << "the old session carries traffic during the rekey";
}

TEST(Timers, MessageCountLimits) {
  // Near the rekey count: the next send starts a handshake but still goes out.
  {
    Established p;
    p.PeerOf(p.a).keypairs.current()->send_counter = kRekeyAfterMessages - 1;
    p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
    EXPECT_EQ(p.b.delivered.size(), 2u);
    EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 1u);
  }
  // At the reject count: nothing more is sealed under that key; the packet
  // waits for the new session and arrives under it.
  {
    Established p;
    const Keypair* old = p.PeerOf(p.a).keypairs.current();
    const_cast<Keypair&>(*old).send_counter = kRejectAfterMessages;
    p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
    EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 1u);
    EXPECT_NE(p.PeerOf(p.a).keypairs.current(), old);
    EXPECT_EQ(p.b.delivered.size(), 2u);
  }
}

TEST(Timers, SessionExpiresAfterRejectTimeAndKeysAreWiped) {
  Established p;
  p.drop = [](Node&, Datagram&) { return true; };  // link down: no rekey can complete
  p.Advance(std::chrono::seconds(160));  // 171 s after the handshake
  EXPECT_NE(p.PeerOf(p.a).keypairs.current(), nullptr);
  p.Advance(std::chrono::seconds(10));
  EXPECT_EQ(p.PeerOf(p.a).keypairs.current(), nullptr);
  EXPECT_EQ(p.PeerOf(p.b).keypairs.current(), nullptr);
  EXPECT_EQ(p.PeerOf(p.b).keypairs.previous(), nullptr);
  // With the link back, the next packet makes a new session.
  p.drop = nullptr;
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(p.b.delivered.size(), 2u);
}

TEST(Timers, KeepaliveAnswersDataOnlyWhenNothingElseWentBack) {
  Established p;
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  p.Advance(std::chrono::seconds(9));
  EXPECT_EQ(keepalives(p.b.sent_log), 0u);
  p.Advance(std::chrono::seconds(2));
  EXPECT_EQ(keepalives(p.b.sent_log), 1u);
  // A reply with data within the timeout makes the keepalive unnecessary.
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  p.Advance(std::chrono::seconds(3));
  p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  p.Advance(std::chrono::seconds(30));
  EXPECT_EQ(keepalives(p.b.sent_log), 1u);
  EXPECT_EQ(keepalives(p.a.sent_log), 1u) << "a answers b's data the same way";
}

TEST(Timers, UnansweredDataStartsAHandshake) {
  Established p;
  p.drop = [](Node& n, Datagram&) { return n.addr.port == 1002; };  // b's replies are lost
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  p.Advance(std::chrono::seconds(14));
  EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 0u);
  p.Advance(std::chrono::seconds(2));  // keepalive + rekey timeout = 15 s
  EXPECT_EQ(CountType(p.a.sent_log, MessageType::Initiation), 1u);
}

TEST(Timers, InitiationRetriesWithJitterThenGivesUp) {
  Pair p;
  std::vector<Time> sent_at;
  p.drop = [&](Node& n, Datagram& d) {
    if (d.pkt->data()[0] == uint8_t(MessageType::Initiation)) sent_at.push_back(p.now);
    return true;
  };
  const Time start = p.now;
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  p.Advance(std::chrono::seconds(200));
  ASSERT_EQ(sent_at.size(), std::size_t(1 + kMaxHandshakeAttempts));
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    const auto gap = sent_at[i] - sent_at[i - 1];
    EXPECT_GE(gap, kRekeyTimeout);
    EXPECT_LE(gap, kRekeyTimeout + kRekeyTimeoutJitterMax);
  }
  EXPECT_LE(sent_at.back() - start, kRekeyAttemptTime + kMaxHandshakeAttempts * kRekeyTimeoutJitterMax);
  // One line for the whole round of attempts, naming the peer as people know
  // it; a routine event, so a device that logs errors only leaves it out.
  ASSERT_EQ(p.logs.size(), 1u);
  EXPECT_EQ(p.logs[0].first, LogLevel::Verbose);
  EXPECT_NE(p.logs[0].second.find(ToBase64(p.b.pub)), std::string::npos) << p.logs[0].second;
  EXPECT_EQ(ToBase64(AsBytes("foobar")) + ToBase64(AsBytes("fooba")), "Zm9vYmFyZm9vYmE=");
  // The staged packet was dropped with the attempts.
  EXPECT_EQ(p.PeerOf(p.a).staged.size(), 0u);
  EXPECT_GE(p.a.engine.Stats().dropped_no_session, 1u);
}

TEST(Timers, PersistentKeepaliveStartsTheTunnelAtOnce) {
  Pair p(Pair::Options{.both_endpoints = false});  // b (the edge) cannot reach a first
  p.record = true;
  p.Set(p.a, "public_key=" + ToHex(p.b.pub) + "\npersistent_keepalive_interval=25\n");
  ASSERT_EQ(p.a.out.send.size(), 1u) << "an initiation goes out on the set itself";
  p.Pump();
  EXPECT_EQ(p.a.engine.Stats().handshakes_completed, 1u);
  EXPECT_EQ(p.b.engine.Stats().handshakes_completed, 1u) << "the keepalive confirmed the session";
  // Silence: one keepalive per interval.
  p.a.sent_log.clear();
  p.Advance(std::chrono::seconds(76));
  EXPECT_EQ(keepalives(p.a.sent_log), 3u);
  // The edge can now send to a without any packet from a's side.
  p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  EXPECT_EQ(p.a.delivered.size(), 1u);
}

TEST(Timers, PersistentKeepaliveBringsTheTunnelBackAfterAnOutage) {
  Pair p(Pair::Options{.both_endpoints = false});
  p.Set(p.a, "public_key=" + ToHex(p.b.pub) + "\npersistent_keepalive_interval=25\n");
  p.Pump();
  ASSERT_EQ(p.a.engine.Stats().handshakes_completed, 1u);

  // The edge goes away for 10 minutes: every session and attempt runs out.
  std::vector<Time> initiations;
  p.drop = [&](Node& n, Datagram& d) {
    if (d.pkt->data()[0] == uint8_t(MessageType::Initiation)) initiations.push_back(p.now);
    return true;
  };
  const Time outage = p.now;
  p.Advance(std::chrono::minutes(10));
  EXPECT_EQ(p.PeerOf(p.a).keypairs.current(), nullptr);
  // Attempts went on past the first rekey-attempt window, restarted by the keepalive.
  ASSERT_FALSE(initiations.empty());
  EXPECT_GT(initiations.back() - outage, std::chrono::minutes(9));

  // The edge returns; within one keepalive interval and a retry the tunnel is up.
  p.drop = nullptr;
  const auto before = p.a.engine.Stats().handshakes_completed;
  p.Advance(std::chrono::seconds(25 + 6));
  EXPECT_EQ(p.a.engine.Stats().handshakes_completed, before + 1);
  p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  EXPECT_EQ(p.a.delivered.size(), 1u);
}

}  // namespace
}  // namespace copse::wireguard
