// Our stack against the Linux kernel's, through a TUN device in a network
// namespace made by the test: ping, UDP both ways (datagrams large enough
// to fragment in both directions), ICMP port unreachable as the kernel
// reads it, and the TCP reset for a closed port. Root only.
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/testing/ip_builder.hpp"
#include "copse/netstack/testing/tun_harness.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::netstack::testing::Bytes;
using copse::netstack::testing::TunHarness;
using copse::netstack::testing::TunStack;

// The kernel side of each check, run inside the namespace: ip_interop_peer.py.
constexpr const char* kPeerScript = NETSTACK_PEER_SCRIPT;

class KernelInterop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (auto why = TunHarness::SkipReason()) GTEST_SKIP() << "kernel interop: " << *why;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "kernel interop: needs /usr/bin/python3 for the kernel's side";
    v6_ = GetParam() == 6;
    auto t = TunStack::Create({.v6 = v6_, .impairment = impairment()});
    ASSERT_TRUE(t) << t.error().message();
    tun_ = std::move(*t);
    ASSERT_TRUE(tun_->harness().Exec("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
  }
  virtual copse::netstack::testing::Impairment impairment() const { return {}; }

  std::string Peer(const std::string& mode, const std::string& extra = "") {
    std::string cmd = "/usr/bin/python3 " + script_ + " " + mode + " " + (v6_ ? "6" : "4") + " " +
                      tun_->local().to_string() + " " + extra;
    auto out = tun_->harness().Exec(cmd);
    return out ? *out : out.error().message();
  }

  std::unique_ptr<TunStack> tun_;
  bool v6_ = false;
  const std::string script_ = kPeerScript;
};

TEST_P(KernelInterop, PingIncludingFragmentedEchoes) {
  EXPECT_EQ(Peer("ping"), "ok\n");
  EXPECT_GT(tun_->stack()->Stats().frag_reassembled, 0u);
}

// Echoes every datagram reversed, until the socket fails.
asio::awaitable<void> ReverseEcho(std::shared_ptr<PacketConn> conn) {
  Bytes buf(65535);
  for (;;) {
    AddrPort from;
    auto n = co_await conn->ReceiveFrom(buf, from);
    if (!n) co_return;
    Bytes reply(buf.rbegin() + (buf.size() - *n), buf.rend());
    (void)co_await conn->SendTo(reply, from);
  }
}

TEST_P(KernelInterop, KernelClientToOurUdpSocket) {
  auto conn = tun_->stack()->ListenUDP(9112);
  ASSERT_TRUE(conn);
  asio::co_spawn(tun_->io(), ReverseEcho(*conn), asio::detached);
  EXPECT_EQ(Peer("udp-echo-client"), "ok\n");
}

asio::awaitable<Result<std::vector<Bytes>>> DialAndSend(std::shared_ptr<Stack> stack, AddrPort to,
                                                        std::vector<Bytes> msgs) {
  auto conn = stack->DialUDP(to);
  if (!conn) co_return tl::unexpected(conn.error());
  std::vector<Bytes> replies;
  Bytes buf(70000);
  for (const auto& m : msgs) {
    (*conn)->SetReadDeadline(Clock::now() + 500ms);
    // The server may not be bound yet: resend until it answers.
    for (int tries = 0;; ++tries) {
      if (auto s = co_await (*conn)->Send(m); !s) co_return tl::unexpected(s.error());
      auto n = co_await (*conn)->Receive(buf);
      if (n) {
        replies.emplace_back(buf.begin(), buf.begin() + *n);
        break;
      }
      if (tries > 40) co_return tl::unexpected(n.error());
      (*conn)->SetReadDeadline(Clock::now() + 500ms);
    }
  }
  const uint8_t quit[] = {'q', 'u', 'i', 't'};
  (void)co_await (*conn)->Send(quit);
  co_return replies;
}

TEST_P(KernelInterop, OurUdpClientToKernelServer) {
  std::vector<Bytes> msgs;
  for (std::size_t size : {std::size_t(1), std::size_t(1300), std::size_t(40000),
                           std::size_t(v6_ ? 65527 : 65507)}) {
    msgs.push_back(copse::netstack::testing::Pattern(size, uint8_t(size)));
  }
  // The kernel's server runs in the namespace while we dial it; it answers
  // each datagram with its SHA-256 and its first bytes.
  auto server = std::async(std::launch::async, [&] {
    return tun_->harness().Exec("/usr/bin/python3 " + script_ + " udp-echo-server " + (v6_ ? "6 " : "4 ") +
                          tun_->kernel().to_string());
  });
  auto fut = asio::co_spawn(tun_->io(), DialAndSend(tun_->stack(), {tun_->kernel(), 7000}, msgs), asio::use_future);
  ASSERT_EQ(fut.wait_for(120s), std::future_status::ready);
  auto replies = fut.get();
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies->size(), msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(msgs[i].size());
    const Bytes& r = (*replies)[i];
    ASSERT_EQ(r.size(), 32 + std::min<std::size_t>(msgs[i].size(), 1000));
    EXPECT_TRUE(std::equal(r.begin() + 32, r.end(), msgs[i].begin()));
  }
  auto served = server.get();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(*served, "ok\n");
}

TEST_P(KernelInterop, KernelSeesPortUnreachableAndReset) {
  EXPECT_EQ(Peer("udp-refused"), "ok\n");
  EXPECT_EQ(tun_->stack()->Stats().icmp_errors_sent, 1u);
  EXPECT_EQ(Peer("tcp-refused"), "ok\n");
}

// Packets reordered both ways between the TUN device and the stack: the
// kernel's fragments reach our reassembly out of order, ours reach the
// kernel's.
class KernelInteropReordered : public KernelInterop {
 protected:
  copse::netstack::testing::Impairment impairment() const override {
    return {.reorder = 0.3, .reorder_delay = 3ms, .seed = uint64_t(GetParam())};
  }
};

TEST_P(KernelInteropReordered, FragmentedDatagramsOutOfOrderBothWays) {
  auto conn = tun_->stack()->ListenUDP(9112);
  ASSERT_TRUE(conn);
  asio::co_spawn(tun_->io(), ReverseEcho(*conn), asio::detached);
  EXPECT_EQ(Peer("udp-echo-client"), "ok\n");
  EXPECT_EQ(Peer("ping"), "ok\n");
  EXPECT_GT(tun_->stack()->Stats().frag_reassembled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, KernelInteropReordered, ::testing::Values(4, 6),
                         [](const auto& info) { return "Ipv" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Families, KernelInterop, ::testing::Values(4, 6),
                         [](const auto& info) { return "Ipv" + std::to_string(info.param); });

}  // namespace
}  // namespace copse::netstack
