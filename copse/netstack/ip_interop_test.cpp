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
using copse::netstack::testing::TunPump;

// The kernel side of each check, run inside the namespace: ip_interop_peer.py.
constexpr const char* kPeerScript = NETSTACK_PEER_SCRIPT;

class KernelInterop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (auto why = TunHarness::SkipReason()) GTEST_SKIP() << "kernel interop: " << *why;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "kernel interop: needs /usr/bin/python3 for the kernel's side";
    auto h = TunHarness::Create();
    ASSERT_TRUE(h) << h.error().message();
    harness_ = std::move(*h);
    v6_ = GetParam() == 6;
    local_ = v6_ ? harness_->stack_v6() : harness_->stack_v4();
    kernel_ = v6_ ? harness_->kernel_v6() : harness_->kernel_v4();
    ASSERT_TRUE(harness_->Exec("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));

    auto holder = std::make_shared<std::shared_ptr<TunPump>>();
    stack_ = Stack::Create(io_.get_executor(), {local_, 1280, [holder](std::span<Packet> p) {
                                                  if (*holder) (*holder)->Output(p);
                                                }});
    pump_ = TunPump::Create(io_.get_executor(), harness_->fd(),
                            [w = std::weak_ptr<Stack>(stack_)](std::span<Packet> p) {
                              if (auto s = w.lock()) s->Input(p);
                            },
                            impairment());
    *holder = pump_;
    pump_->Start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    if (pump_) pump_->Stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  virtual copse::netstack::testing::Impairment impairment() const { return {}; }

  std::string Peer(const std::string& mode, const std::string& extra = "") {
    std::string cmd = "/usr/bin/python3 " + script_ + " " + mode + " " + (v6_ ? "6" : "4") + " " +
                      local_.to_string() + " " + extra;
    auto out = harness_->Exec(cmd);
    return out ? *out : out.error().message();
  }

  std::unique_ptr<TunHarness> harness_;
  bool v6_ = false;
  asio::ip::address local_, kernel_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TunPump> pump_;
  const std::string script_ = kPeerScript;
};

TEST_P(KernelInterop, PingIncludingFragmentedEchoes) {
  EXPECT_EQ(Peer("ping"), "ok\n");
  EXPECT_GT(stack_->Stats().frag_reassembled, 0u);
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
  auto conn = stack_->ListenUDP(9112);
  ASSERT_TRUE(conn);
  asio::co_spawn(io_, ReverseEcho(*conn), asio::detached);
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
    return harness_->Exec("/usr/bin/python3 " + script_ + " udp-echo-server " + (v6_ ? "6 " : "4 ") +
                          kernel_.to_string());
  });
  auto fut = asio::co_spawn(io_, DialAndSend(stack_, {kernel_, 7000}, msgs), asio::use_future);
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
  EXPECT_EQ(stack_->Stats().icmp_errors_sent, 1u);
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
  auto conn = stack_->ListenUDP(9112);
  ASSERT_TRUE(conn);
  asio::co_spawn(io_, ReverseEcho(*conn), asio::detached);
  EXPECT_EQ(Peer("udp-echo-client"), "ok\n");
  EXPECT_EQ(Peer("ping"), "ok\n");
  EXPECT_GT(stack_->Stats().frag_reassembled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, KernelInteropReordered, ::testing::Values(4, 6),
                         [](const auto& info) { return "Ipv" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Families, KernelInterop, ::testing::Values(4, 6),
                         [](const auto& info) { return "Ipv" + std::to_string(info.param); });

}  // namespace
}  // namespace copse::netstack
