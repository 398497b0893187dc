// Our TCP against the Linux kernel's, through a TUN device in a network
// namespace made by the test: bulk transfers both ways with half-close,
// resets in both directions, a thousand concurrent connections, and the
// same transfers with loss and reordering between the device and our
// stack. Root only.
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/tcp_layer.hpp"
#include "copse/netstack/testing/tun_harness.hpp"

namespace copse::netstack {
namespace {

using namespace std::chrono_literals;
using copse::netstack::testing::TunHarness;
using copse::netstack::testing::TunStack;

// Both sides generate the same stream: 1 KiB blocks, each starting with its
// index, so a byte out of place anywhere in 64 MiB shows.
constexpr std::size_t kBlock = 1024;
struct PatternGen {
  explicit PatternGen(uint64_t seed) : seed_(seed), base_(kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) base_[j] = uint8_t((j * 131 + seed * 7 + (j >> 3)) & 0xff);
  }
  uint8_t At(std::size_t i) const {
    std::size_t k = i / kBlock, j = i % kBlock;
    if (j < 8) return uint8_t(((k ^ seed_) >> (8 * j)) & 0xff);
    return base_[j];
  }
  void Fill(std::size_t off, std::span<uint8_t> out) const {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = At(off + i);
  }
  uint64_t seed_;
  std::vector<uint8_t> base_;
};

// The kernel side of each check, run inside the namespace: tcp_interop_peer.py.
constexpr const char* kPeerScript = NETSTACK_PEER_SCRIPT;

struct Param {
  int family;
  bool impaired;
};

class TcpKernelInterop : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (auto why = TunHarness::SkipReason()) GTEST_SKIP() << "kernel interop: " << *why;
    v6_ = GetParam().family == 6;
    TunStack::Options opts{.v6 = v6_, .tcp = tcp_config()};
    if (GetParam().impaired) {
      opts.impairment.loss = 0.01;
      opts.impairment.reorder = 0.02;
      opts.impairment.seed = 11;
    }
    auto t = TunStack::Create(opts);
    ASSERT_TRUE(t) << t.error().message();
    tun_ = std::move(*t);
  }

  // Runs the kernel side of a check in the namespace, in the background.
  std::future<std::string> Peer(const std::string& mode, const std::string& args) {
    std::string cmd = "/usr/bin/python3 " + script_ + " " + mode + " " + (v6_ ? "6" : "4") + " " + args;
    return std::async(std::launch::async, [this, cmd] {
      auto out = tun_->harness().Exec(cmd);
      return out ? *out : out.error().message();
    });
  }

  template <class T>
  T Run(asio::awaitable<T> aw, Duration limit = 300s) {
    auto fut = asio::co_spawn(tun_->io(), std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return fut.get();
  }

  // Dials until the kernel's listener is up.
  std::shared_ptr<ByteStream> DialRetry(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      auto c = Run(tun_->stack()->DialTCP(ctx, AddrPort{tun_->kernel(), port}));
      cancel();
      if (c) return *c;
      if (!c.error().Is(ErrorKind::Refused)) {
        ADD_FAILURE() << c.error().message();
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "kernel listener never came up";
    return nullptr;
  }

  virtual TcpConfig tcp_config() const { return {}; }

  std::unique_ptr<TunStack> tun_;
  bool v6_ = false;
  const std::string script_ = kPeerScript;
};

constexpr std::size_t kBulk = 64u << 20;

// Sends n pattern bytes and half-closes.
asio::awaitable<Result<void>> SendPattern(std::shared_ptr<ByteStream> s, std::size_t n, uint64_t seed) {
  PatternGen gen(seed);
  std::vector<uint8_t> buf(256 * 1024);
  for (std::size_t off = 0; off < n;) {
    std::size_t len = std::min(buf.size(), n - off);
    gen.Fill(off, std::span(buf).first(len));
    auto w = co_await s->WriteAll(std::span(buf).first(len));
    if (!w) co_return w;
    off += len;
  }
  co_return s->CloseWrite();
}

// Reads to the end, checking every byte against the pattern; the count.
asio::awaitable<Result<std::size_t>> ReceivePattern(std::shared_ptr<ByteStream> s, uint64_t seed) {
  PatternGen gen(seed);
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().kind() == ErrorKind::Eof) co_return total;
      co_return tl::unexpected(n.error());
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != gen.At(total + i)) co_return Fail("byte " + std::to_string(total + i) + " differs");
    }
    total += *n;
  }
}

asio::awaitable<std::pair<Result<void>, Result<std::size_t>>> Bulk(std::shared_ptr<ByteStream> s,
                                                                    std::size_t n, uint64_t send_seed,
                                                                    uint64_t recv_seed) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = asio::co_spawn(ex, SendPattern(s, n, send_seed), asio::use_awaitable);
  auto got = co_await ReceivePattern(s, recv_seed);
  auto w = co_await std::move(sent);
  co_return std::pair{std::move(w), std::move(got)};
}

TEST_P(TcpKernelInterop, KernelClientToOurListenerBothWays) {
  auto l = tun_->stack()->ListenTCP(9111);
  ASSERT_TRUE(l) << l.error().message();
  auto peer = Peer("client-bulk", tun_->local().to_string() + " 9111 " + std::to_string(kBulk) + " 1 2");
  auto s = Run((*l)->Accept());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->LocalAddr(), (AddrPort{tun_->local(), 9111}));
  EXPECT_EQ((*s)->RemoteAddr().addr, tun_->kernel());
  auto [w, r] = Run(Bulk(*s, kBulk, 2, 1));
  EXPECT_TRUE(w) << w.error().message();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kBulk);
  std::string out = peer.get();
  EXPECT_EQ(out.substr(0, 3), "ok ") << out;
  (*s)->Close();
}

TEST_P(TcpKernelInterop, OurClientToKernelListenerBothWays) {
  auto peer = Peer("server-bulk", tun_->kernel().to_string() + " 7001 " + std::to_string(kBulk) + " 3 4");
  auto s = DialRetry(7001);
  ASSERT_TRUE(s);
  auto [w, r] = Run(Bulk(s, kBulk, 4, 3));
  EXPECT_TRUE(w) << w.error().message();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kBulk);
  std::string out = peer.get();
  EXPECT_EQ(out.substr(0, 3), "ok ") << out;
  s->Close();
}

TEST_P(TcpKernelInterop, ResetsBothWays) {
  if (GetParam().impaired) GTEST_SKIP() << "covered without impairment";
  // The kernel resets: our read fails as a reset, not as a clean end.
  auto peer = Peer("server-rst", tun_->kernel().to_string() + " 7002");
  auto s = DialRetry(7002);
  ASSERT_TRUE(s);
  std::string hello = "hello";
  ASSERT_TRUE(Run(s->WriteAll(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))));
  auto r = Run([](std::shared_ptr<ByteStream> s) -> asio::awaitable<Result<std::size_t>> {
    uint8_t b[10];
    co_return co_await s->ReadSome(b);
  }(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Refused) << r.error().message();
  EXPECT_EQ(peer.get(), "ok\n");

  // We close with data unread: the kernel sees a reset.
  auto l = tun_->stack()->ListenTCP(9111);
  ASSERT_TRUE(l);
  auto peer2 = Peer("client-rst", tun_->local().to_string() + " 9111");
  auto a = Run((*l)->Accept());
  ASSERT_TRUE(a);
  auto one = Run([](std::shared_ptr<ByteStream> s) -> asio::awaitable<Result<std::size_t>> {
    uint8_t b[1];
    co_return co_await s->ReadSome(b);
  }(*a));
  ASSERT_TRUE(one);
  std::this_thread::sleep_for(100ms);  // let the rest of the 1000 bytes land unread
  (*a)->Close();
  EXPECT_EQ(peer2.get(), "ok\n");

  // A closed port on the kernel's side refuses our dial.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto refused = Run(tun_->stack()->DialTCP(ctx, AddrPort{tun_->kernel(), 1}));
  cancel();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused) << refused.error().message();
}

asio::awaitable<void> EchoOne(std::shared_ptr<ByteStream> s) {
  uint8_t buf[256];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->WriteAll(std::span(buf, *n))) break;
  }
  (void)s->CloseWrite();
}

asio::awaitable<int> AcceptEcho(std::shared_ptr<StreamListener> l, int count) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ByteStream>> keep;
  int accepted = 0;
  for (; accepted < count; ++accepted) {
    auto s = co_await l->Accept();
    if (!s) break;
    keep.push_back(*s);
    asio::co_spawn(ex, EchoOne(*s), [](std::exception_ptr) {});
  }
  co_return accepted;
}

asio::awaitable<Result<void>> DialEcho(std::shared_ptr<Stack> stack, AddrPort to, int i) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  auto c = co_await stack->DialTCP(ctx, to);
  cancel();
  if (!c) co_return tl::unexpected(c.error());
  char line[32];
  int len = std::snprintf(line, sizeof line, "conn %06d\n", i);
  auto w = co_await (*c)->WriteAll(std::span(reinterpret_cast<const uint8_t*>(line), std::size_t(len)));
  if (!w) co_return w;
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = co_await (*c)->ReadSome(buf);
    if (!n) {
      if (n.error().kind() == ErrorKind::Eof) break;
      co_return tl::unexpected(n.error());
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  (*c)->Close();
  if (got != std::string(line, len)) co_return Fail("conn " + std::to_string(i) + " echoed " + got);
  co_return Result<void>{};
}

asio::awaitable<int> DialMany(std::shared_ptr<Stack> stack, AddrPort to, int count) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<Result<void>>> all;
  for (int i = 0; i < count; ++i) all.push_back(asio::co_spawn(ex, DialEcho(stack, to, i), asio::use_future));
  int ok = 0;
  for (auto& f : all) {
    // Waiting on a future inside a coroutine would block a pool thread; poll.
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (f.get()) ++ok;
  }
  co_return ok;
}

TEST_P(TcpKernelInterop, AThousandConcurrentConnectionsEachWay) {
  if (GetParam().impaired) GTEST_SKIP() << "covered without impairment";
  constexpr int kCount = 1000;
  auto l = tun_->stack()->ListenTCP(9111);
  ASSERT_TRUE(l);
  auto peer = Peer("many-clients", tun_->local().to_string() + " 9111 " + std::to_string(kCount));
  EXPECT_EQ(Run(AcceptEcho(*l, kCount)), kCount);
  EXPECT_EQ(peer.get(), "ok\n");

  // Our side dials: the kernel holds all of them open before answering.
  auto peer2 = Peer("many-servers", tun_->kernel().to_string() + " 7003 " + std::to_string(kCount));
  auto first = DialRetry(7003);  // the listener is up once this one connects
  ASSERT_TRUE(first);
  std::string line = "conn first\n";
  ASSERT_TRUE(Run(first->WriteAll(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()))));
  EXPECT_EQ(Run(DialMany(tun_->stack(), AddrPort{tun_->kernel(), 7003}, kCount - 1)), kCount - 1);
  EXPECT_EQ(peer2.get(), "ok\n");
}

// A listener whose every SYN is answered with a cookie: the kernel's
// connection comes back from its ACK with its options, and carries bulk.
class TcpKernelCookieInterop : public TcpKernelInterop {
 protected:
  TcpConfig tcp_config() const override {
    TcpConfig c;
    c.syn_backlog = 0;
    return c;
  }
};

TEST_P(TcpKernelCookieInterop, KernelClientToACookieListenerBothWays) {
  auto l = tun_->stack()->ListenTCP(9111);
  ASSERT_TRUE(l) << l.error().message();
  constexpr std::size_t kSize = kBulk / 4;
  auto peer = Peer("client-bulk", tun_->local().to_string() + " 9111 " + std::to_string(kSize) + " 1 2");
  auto s = Run((*l)->Accept());
  ASSERT_TRUE(s) << s.error().message();
  auto [w, r] = Run(Bulk(*s, kSize, 2, 1));
  EXPECT_TRUE(w) << w.error().message();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kSize);
  std::string out = peer.get();
  EXPECT_EQ(out.substr(0, 3), "ok ") << out;
  (*s)->Close();
}

const auto kParams = ::testing::Values(Param{4, false}, Param{6, false}, Param{4, true}, Param{6, true});
std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return "Ipv" + std::to_string(info.param.family) + (info.param.impaired ? "LossAndReordering" : "");
}
INSTANTIATE_TEST_SUITE_P(Kernel, TcpKernelInterop, kParams, ParamName);
INSTANTIATE_TEST_SUITE_P(Kernel, TcpKernelCookieInterop, kParams, ParamName);

}  // namespace
}  // namespace copse::netstack
