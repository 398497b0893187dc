// The device on the real engine and stack: its configuration, a peer that
// never completed a handshake, and Close failing what is open on it.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Device, RefusesABadKey) {
  copse::Runtime rt{2};
  auto d = copse::wg::Device::New(rt.executor(), "not a key", asio::ip::make_address("10.90.0.2"), 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid WireGuard key");
}

TEST(Device, PeersWithoutHandshakeAndCloseFailsEverything) {
  copse::Runtime rt{2};
  for (const char* ip : {"10.90.0.2", "fd00:90::2"}) {
    SCOPED_TRACE(ip);
    auto d = copse::wg::Device::New(rt.executor(), *copse::wg::GenerateKey(), asio::ip::make_address(ip), 0);
    ASSERT_TRUE(d) << d.error().message();
    auto dev = *d;
    EXPECT_NE(dev->ListenPort(), 0);
    const std::string peer = *copse::wg::PublicKey(*copse::wg::GenerateKey());
    auto set = rt.BlockOn(dev->SetPeers({{peer, "fd00:90::1", "127.0.0.1:9"}, {*copse::wg::PublicKey(*copse::wg::GenerateKey()), "10.90.0.1", ""}}));
    EXPECT_TRUE(set) << set.error().message();
    EXPECT_TRUE(dev->Handshakes().empty()) << "no peer has completed a handshake";

    auto ln = dev->ListenTCP(9111);
    auto pc = dev->ListenUDP(9112);
    ASSERT_TRUE(ln && pc);
    auto waits = [](std::shared_ptr<copse::StreamListener> ln, std::shared_ptr<copse::PacketConn> pc,
                    std::shared_ptr<copse::wg::Device> dev) -> asio::awaitable<std::pair<bool, bool>> {
      using namespace asio::experimental::awaitable_operators;
      auto accept = [](std::shared_ptr<copse::StreamListener> ln) -> asio::awaitable<bool> {
        co_return !(co_await ln->Accept());
      };
      auto receive = [](std::shared_ptr<copse::PacketConn> pc) -> asio::awaitable<bool> {
        uint8_t b[64];
        copse::AddrPort from;
        co_return !(co_await pc->ReceiveFrom(b, from));
      };
      auto closer = [](std::shared_ptr<copse::wg::Device> dev) -> asio::awaitable<void> {
        co_await copse::Sleep(copse::Context::Background(), 50ms);
        dev->Close();
      };
      copse::Spawn(co_await asio::this_coro::executor, closer(dev), "closer");
      auto [a, r] = co_await (accept(ln) && receive(pc));
      co_return std::pair{a, r};
    };
    auto [accept_failed, receive_failed] = rt.BlockOn(waits(*ln, *pc, dev));
    EXPECT_TRUE(accept_failed);
    EXPECT_TRUE(receive_failed);
    auto dial = rt.BlockOn(dev->DialContext(copse::Context::Background(), "tcp", "10.90.0.1:9113"));
    EXPECT_FALSE(dial);
    dev->Close();  // idempotent
  }
}

}  // namespace
