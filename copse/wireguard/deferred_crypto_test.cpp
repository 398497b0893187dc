// The engine with its data-message AEAD left to the caller (as the adapter
// runs it, outside the engine's lock and over several threads): the same
// traffic as inline, a session that ends while its jobs run, and the order
// of data and handshake messages within one batch.
#include <gtest/gtest.h>

#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using testing::Ip4Packet;
using testing::NewPrivate;
using testing::Pair;

Pair::Options Deferred() {
  Pair::Options o;
  o.defer_crypto = true;
  return o;
}

// Takes the datagrams a node sends instead of carrying them.
std::vector<Packet> Capture(Pair& p, testing::Node& from) {
  std::vector<Packet> got;
  p.drop = [&](testing::Node& n, Datagram& d) {
    if (&n != &from) return false;
    got.push_back(std::move(d.pkt));
    return true;
  };
  p.Pump();
  p.drop = nullptr;
  return got;
}

TEST(DeferredCrypto, CarriesTrafficThroughHandshakeAndRekey) {
  Pair p(Deferred());
  for (int round = 0; round < 3; ++round) {
    for (uint8_t i = 0; i < 5; ++i) p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 100, i));
    p.Send(p.b, Ip4Packet("10.0.0.2", "10.0.0.1", 40));
    ASSERT_EQ(p.b.delivered.size(), 5u * (round + 1));
    ASSERT_EQ(p.a.delivered.size(), std::size_t(round + 1));
    EXPECT_EQ(p.b.delivered.back()->data()[28], 4) << "the bytes that were sent";
    p.Advance(kRekeyAfterTime + 1s);  // the next round runs on a new session
  }
  EXPECT_EQ(p.a.engine.Stats().dropped_inbound + p.b.engine.Stats().dropped_inbound, 0u);
  EXPECT_GE(p.a.engine.Stats().handshakes_completed, 3u);
}

TEST(DeferredCrypto, ASessionWipedWhileItsJobRunsDeliversNothing) {
  Pair p(Deferred());
  p.Send(p.a, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(p.b.delivered.size(), 1u);
  p.a.engine.OnPacket(Ip4Packet("10.0.0.1", "10.0.0.2", 10), p.now, p.a.out);
  p.a.engine.OnPacket(Ip4Packet("10.0.0.1", "10.0.0.2", 10), p.now, p.a.out);
  auto data = Capture(p, p.a);
  ASSERT_EQ(data.size(), 2u);

  // Taken in under one session: the first finishes under it.
  p.b.engine.OnDatagram(std::move(data[0]), p.a.addr, p.now, p.b.out);
  p.b.Complete(p.now);
  ASSERT_EQ(p.b.out.deliver.size(), 1u);
  p.b.out.clear();
  // The second is taken in, then a new private key wipes every session
  // before it finishes: its key copy opens it, but nothing is delivered.
  p.b.engine.OnDatagram(std::move(data[1]), p.a.addr, p.now, p.b.out);
  ASSERT_EQ(p.b.out.open.size(), 1u);
  const uint64_t dropped = p.b.engine.Stats().dropped_inbound;
  p.Set(p.b, "private_key=" + ToHex(NewPrivate()) + "\n");
  p.b.Complete(p.now);
  EXPECT_TRUE(p.b.out.deliver.empty());
  EXPECT_EQ(p.b.engine.Stats().dropped_inbound, dropped + 1);
}

// The responder's new session waits to be confirmed by the initiator's
// first data message; an initiation right behind that message in the same
// batch replaces the waiting session. Taken one by one, the data confirms
// the session first and is delivered; the batch must not lose it.
TEST(DeferredCrypto, DataBeforeAHandshakeInOneBatchTakesEffectFirst) {
  Pair p(Deferred());
  p.a.engine.OnPacket(Ip4Packet("10.0.0.1", "10.0.0.2", 10), p.now, p.a.out);
  // Initiation to b, response to a; a's first data message is held back.
  std::vector<Packet> held;
  p.drop = [&](testing::Node& n, Datagram& d) {
    if (&n != &p.a || d.pkt->data()[0] != uint8_t(MessageType::Data)) return false;
    held.push_back(std::move(d.pkt));
    return true;
  };
  p.Pump();
  ASSERT_EQ(held.size(), 1u);
  // Nothing came back for the data: a starts a new handshake.
  p.now += kKeepaliveTimeout + kRekeyTimeout + 1s;
  p.a.engine.OnTimers(p.now, p.a.out);
  auto initiation = Capture(p, p.a);
  ASSERT_EQ(initiation.size(), 1u);
  ASSERT_EQ(initiation[0]->data()[0], uint8_t(MessageType::Initiation));

  p.b.engine.OnDatagram(std::move(held[0]), p.a.addr, p.now, p.b.out);
  p.b.engine.OnDatagram(std::move(initiation[0]), p.a.addr, p.now, p.b.out);
  p.b.Complete(p.now);
  EXPECT_EQ(p.b.out.deliver.size(), 1u);
  EXPECT_EQ(p.b.engine.Stats().dropped_inbound, 0u);
}

}  // namespace
}  // namespace copse::wireguard
