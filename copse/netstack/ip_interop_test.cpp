// Our stack against the Linux kernel's, through a TUN device in a network
// namespace made by the test: ping, UDP both ways (datagrams large enough
// to fragment in both directions), ICMP port unreachable as the kernel
// reads it, and the TCP reset for a closed port. Root only.
#include <unistd.h>

#include <fstream>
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

// The kernel side's half of each check, run inside the namespace. Prints
// "ok" on success; anything else is a failure message.
constexpr const char* kPeerScript = R"PY(
import hashlib, socket, sys
mode, fam, addr = sys.argv[1], sys.argv[2], sys.argv[3]
af = socket.AF_INET6 if fam == "6" else socket.AF_INET
def pattern(n, seed):
    return bytes((i * 31 + seed + (i >> 8)) & 0xff for i in range(n))
if mode == "ping":
    proto = socket.IPPROTO_ICMPV6 if fam == "6" else socket.IPPROTO_ICMP
    s = socket.socket(af, socket.SOCK_DGRAM, proto)
    s.settimeout(20)
    # Let the kernel fragment requests larger than the MTU.
    if fam == "6":
        s.setsockopt(socket.IPPROTO_IPV6, 23, 0)
    else:
        s.setsockopt(socket.IPPROTO_IP, 10, 0)
    for seq, size in enumerate([56, 1400, 3000, 20000]):
        data = pattern(size, seq)
        req = bytes([128 if fam == "6" else 8, 0, 0, 0, 0, 0, 0, seq]) + data
        s.sendto(req, (addr, 0))
        rep, _ = s.recvfrom(70000)
        if rep[0] != (129 if fam == "6" else 0) or rep[7] != seq or rep[8:] != data:
            print("bad reply for size", size, len(rep)); sys.exit(1)
    print("ok")
elif mode == "udp-echo-client":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.settimeout(20)
    big = 65527 if fam == "6" else 65507
    for seed, size in enumerate([5, 1200, 1400, 30000, big]):
        data = pattern(size, seed)
        s.sendto(data, (addr, 9112))
        rep, frm = s.recvfrom(70000)
        if rep != data[::-1] or frm[1] != 9112:
            print("bad echo for size", size, len(rep)); sys.exit(1)
    print("ok")
elif mode == "udp-echo-server":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.bind((addr, 7000))
    s.settimeout(20)
    while True:
        data, frm = s.recvfrom(70000)
        if data == b"quit":
            break
        s.sendto(hashlib.sha256(data).digest() + data[:1000], frm)
    print("ok")
elif mode == "udp-refused":
    s = socket.socket(af, socket.SOCK_DGRAM)
    s.settimeout(20)
    s.connect((addr, 9999))
    s.send(b"anyone?")
    try:
        s.recv(100)
        print("answered?!")
    except ConnectionRefusedError:
        print("ok")
elif mode == "tcp-refused":
    s = socket.socket(af, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect((addr, 1))
        print("connected?!")
    except ConnectionRefusedError:
        print("ok")
)PY";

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

    script_ = ::testing::TempDir() + "netstack_peer_" + std::to_string(::getpid()) + ".py";
    std::ofstream(script_) << kPeerScript;
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    if (pump_) pump_->Stop();
    work_.reset();
    for (auto& t : threads_) t.join();
    if (!script_.empty()) std::remove(script_.c_str());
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
  std::string script_;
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
