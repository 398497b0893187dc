// The adapter over real loopback sockets: two devices in one process.
#include <atomic>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "copse/testing/eventually.hpp"
#include "copse/wireguard/interface.hpp"
#include "copse/wireguard/messages.hpp"
#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using testing::Ip4Packet;
using testing::NewPrivate;

struct Device {
  std::shared_ptr<Interface> t;
  Key priv = NewPrivate();
  std::mutex mu;
  std::vector<std::string> got;
  std::size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

class InterfacePair : public ::testing::Test {
 protected:
  void SetUp() override {
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (Device* d : {&a_, &b_}) {
      d->t = *Interface::Create(io_.get_executor(), nullptr);
      d->t->SetInbound([d](std::span<Packet> pkts) {
        std::lock_guard l(d->mu);
        for (auto& p : pkts) d->got.emplace_back(reinterpret_cast<const char*>(p->data()), p->size());
      });
      ASSERT_TRUE(d->t->IpcSet("private_key=" + ToHex(d->priv) + "\n"));
      ASSERT_TRUE(d->t->Up());
      ASSERT_NE(d->t->ListenPort(), 0);
    }
    ASSERT_TRUE(a_.t->IpcSet("public_key=" + ToHex(PublicFromPrivate(b_.priv)) +
                             "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" + std::to_string(b_.t->ListenPort()) + "\n"));
    ASSERT_TRUE(b_.t->IpcSet("public_key=" + ToHex(PublicFromPrivate(a_.priv)) + "\nallowed_ip=10.0.0.1/32\n"));
  }
  void TearDown() override {
    a_.t->Close();
    b_.t->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void Send(Device& d, Packet p) { d.t->SendPackets(std::span<Packet>(&p, 1)); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  Device a_, b_;
};

TEST_F(InterfacePair, CarriesPacketsOverLoopbackInBothDirections) {
  for (int i = 0; i < 50; ++i) Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 1200, uint8_t(i)));
  // The first packets wait for the handshake in the bounded staging queue.
  ASSERT_TRUE(Eventually([&] { return b_.count() == 50; })) << b_.count();
  Send(b_, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  ASSERT_TRUE(Eventually([&] { return a_.count() == 1; }));
  EXPECT_EQ(a_.got[0].size(), 38u);
  // b learnt a's endpoint from the handshake.
  EXPECT_NE(b_.t->IpcGet().find("endpoint=127.0.0.1:" + std::to_string(a_.t->ListenPort())), std::string::npos);
  // Routing drops are counted, never raised.
  Send(a_, Ip4Packet("10.0.0.1", "10.7.7.7", 10));
  EXPECT_EQ(a_.t->Stats().dropped_no_peer, 1u);
}

TEST_F(InterfacePair, PortChangeIsAtomicAndCloseIsFinal) {
  // A port already taken fails the whole text: the peer line is not applied.
  const std::string taken = std::to_string(b_.t->ListenPort());
  const Key stranger = PublicFromPrivate(NewPrivate());
  auto r = a_.t->IpcSet("listen_port=" + taken + "\npublic_key=" + ToHex(stranger) + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(a_.t->IpcGet().find(ToHex(stranger)), std::string::npos);

  // A free port rebinds; traffic goes on from the new port.
  uint16_t free_port;
  {
    asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
    free_port = probe.local_endpoint().port();
  }
  ASSERT_TRUE(a_.t->IpcSet("listen_port=" + std::to_string(free_port) + "\n"));
  EXPECT_EQ(a_.t->ListenPort(), free_port);
  EXPECT_NE(a_.t->IpcGet().find("listen_port=" + std::to_string(free_port) + "\n"), std::string::npos);
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  // b answers to where a now is.
  Send(b_, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  ASSERT_TRUE(Eventually([&] { return a_.count() == 1; }));

  a_.t->Close();
  a_.t->Close();
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  EXPECT_FALSE(a_.t->IpcSet("listen_port=1\n"));
  EXPECT_FALSE(a_.t->Up());
}

}  // namespace
}  // namespace copse::wireguard

namespace copse::wireguard {
namespace {

TEST_F(InterfacePair, Ipv6EndpointOnTheDualStackSocket) {
  ASSERT_TRUE(a_.t->IpcSet("public_key=" + ToHex(PublicFromPrivate(b_.priv)) + "\nupdate_only=true\nendpoint=[::1]:" +
                           std::to_string(b_.t->ListenPort()) + "\n"));
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  EXPECT_NE(b_.t->IpcGet().find("endpoint=[::1]:" + std::to_string(a_.t->ListenPort())), std::string::npos);
}

}  // namespace
}  // namespace copse::wireguard

namespace copse::wireguard {
namespace {

TEST_F(InterfacePair, ConcurrentSendersAndConfigurationChanges) {
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Configuration and reads racing the data path.
    const std::string peer = "public_key=" + ToHex(PublicFromPrivate(b_.priv)) + "\n";
    for (int i = 0; !stop; ++i) {
      ASSERT_TRUE(a_.t->IpcSet(peer + "persistent_keepalive_interval=" + std::to_string(i % 2 ? 25 : 0) + "\n"));
      EXPECT_FALSE(a_.t->IpcGet().empty());
      EXPECT_FALSE(b_.t->IpcGet().empty());
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; i += 10) {
        std::vector<Packet> batch;
        for (int j = 0; j < 10; ++j) batch.push_back(Ip4Packet("10.0.0.1", "10.0.0.2", 200));
        a_.t->SendPackets(batch);
        std::this_thread::yield();
      }
    });
  }
  for (auto& s : senders) s.join();
  // Loopback may drop under a burst if the receiver is starved; most arrive.
  EXPECT_TRUE(Eventually([&] { return b_.count() >= 1 + kThreads * kPerThread / 2; })) << b_.count();
  stop = true;
  churn.join();
  EXPECT_EQ(b_.t->Stats().dropped_inbound, 0u) << "nothing arrived corrupted or out of the replay window";
}

}  // namespace
}  // namespace copse::wireguard

namespace copse::wireguard {
namespace {

uint16_t FreeUdpPort(asio::io_context& io) {
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  return probe.local_endpoint().port();
}

// An IPv4 packet whose payload starts with a 16-bit sequence number.
Packet Numbered(const char* src, const char* dst, uint16_t seq) {
  Packet p = Ip4Packet(src, dst, 1200);
  p->data()[28] = uint8_t(seq >> 8);
  p->data()[29] = uint8_t(seq);
  return p;
}

uint16_t SeqOf(const std::string& pkt) { return uint16_t(uint8_t(pkt[28]) << 8 | uint8_t(pkt[29])); }

// Batches large enough to share their crypto over the workers, both when
// sealed (one SendPackets call) and when opened (full receive batches),
// still arrive complete and in the order they were sent.
TEST_F(InterfacePair, LargeBatchesArriveInOrder) {
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  constexpr int kBatches = 10, kPerBatch = 300;
  uint16_t seq = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<Packet> batch;
    for (int i = 0; i < kPerBatch; ++i) batch.push_back(Numbered("10.0.0.1", "10.0.0.2", seq++));
    a_.t->SendPackets(batch);
    ASSERT_TRUE(Eventually([&] { return b_.count() == 1 + std::size_t(seq); })) << b_.count();
  }
  std::lock_guard l(b_.mu);
  for (std::size_t i = 1; i < b_.got.size(); ++i) ASSERT_EQ(SeqOf(b_.got[i]), i - 1) << "at " << i;
  EXPECT_EQ(b_.t->Stats().dropped_inbound, 0u);
}

// Forged messages that name none of b's sessions never reach its engine
// (the socket's filter drops them); a forged initiation still does, and
// traffic goes on both ways.
TEST_F(InterfacePair, JunkNamingNoSessionStopsAtTheSocket) {
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  asio::io_context local;
  asio::ip::udp::socket forger(local, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), b_.t->ListenPort());
  std::vector<uint8_t> junk(96, 0x5a);
  for (uint8_t type : {2, 3, 4}) {
    StoreType(junk.data(), MessageType(type));
    for (int i = 0; i < 20; ++i) forger.send_to(asio::buffer(junk), to);
  }
  std::vector<uint8_t> init(initiation::kSize, 0x5a);
  StoreType(init.data(), MessageType::Initiation);
  forger.send_to(asio::buffer(init), to);
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 2 && b_.t->Stats().dropped_inbound == 1; }))
      << b_.count() << " " << b_.t->Stats().dropped_inbound;
  Send(b_, Ip4Packet("10.0.0.2", "10.0.0.1", 10));
  ASSERT_TRUE(Eventually([&] { return a_.count() == 1; }));
}

// Traffic both ways from their own threads while one side changes its port
// again and again, then closes from another thread; the other side closes
// from inside one of its own deliveries. Nothing hangs, and traffic goes on
// across every rebind.
TEST_F(InterfacePair, RebindAndCloseUnderTraffic) {
  Send(a_, Ip4Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(Eventually([&] { return b_.count() == 1; }));
  std::atomic<bool> stop{false};
  auto stream = [&](Device& d, const char* src, const char* dst) {
    return std::thread([&, src, dst] {
      while (!stop) {
        std::vector<Packet> batch;
        for (int j = 0; j < 32; ++j) batch.push_back(Ip4Packet(src, dst, 500));
        d.t->SendPackets(batch);
        std::this_thread::sleep_for(1ms);
      }
    });
  };
  std::thread ab = stream(a_, "10.0.0.1", "10.0.0.2"), ba = stream(b_, "10.0.0.2", "10.0.0.1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a_.t->IpcSet("listen_port=" + std::to_string(FreeUdpPort(io_)) + "\n"));
    const std::size_t at_a = a_.count(), at_b = b_.count();
    // b hears a from its new port and, roaming, answers there.
    EXPECT_TRUE(Eventually([&] { return b_.count() > at_b + 100 && a_.count() > at_a + 100; }))
        << "after rebind " << i;
  }

  std::atomic<bool> closed_inside{false};
  b_.t->SetInbound([&](std::span<Packet>) {
    b_.t->Close();  // on b's receive thread: must not wait for itself
    closed_inside = true;
  });
  EXPECT_TRUE(Eventually([&] { return closed_inside.load(); }));
  a_.t->Close();  // while a's sender is still at it
  stop = true;
  ab.join();
  ba.join();
  EXPECT_FALSE(a_.t->Up());
  EXPECT_FALSE(b_.t->Up());
}

}  // namespace
}  // namespace copse::wireguard
