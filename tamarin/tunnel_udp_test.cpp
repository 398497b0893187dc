// The tunnel's UDP server in process: framing, flow keys, replies, the
// sweeper's idle rules on a clock the test moves by hand (single passes) or
// on fake time (the real receive loop and sweeper), and the flow bounds with
// the order in which flows are replaced.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/net/os_stream.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_time.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "tamarin/tunnel_udp.hpp"

namespace {

using copse::AddrPort;
using copse::Result;
using copse::Time;
using copse::testing::Eventually;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A datagram queue that a receiver awaits; closing it fails the receiver.
template <class T>
class Queue {
 public:
  explicit Queue(asio::any_io_executor ex) : ch_(ex, 64) {}
  void Push(T b) { ch_.try_send(asio::error_code{}, std::move(b)); }
  void Close() { ch_.close(); }
  asio::awaitable<Result<T>> Pop() {
    auto [ec, b] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return copse::Fail("closed", copse::ErrorKind::Closed);
    co_return std::move(b);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, T)> ch_;
};
using Inbox = Queue<Bytes>;

// The target side of one flow: records what the server sends, and lets the
// test play the target's replies.
class FakeTarget final : public copse::DatagramConn {
 public:
  FakeTarget(asio::any_io_executor ex, std::string addr) : addr(std::move(addr)), replies(ex) {}
  asio::awaitable<Result<std::size_t>> Receive(std::span<uint8_t> buf) override {
    auto b = co_await replies.Pop();
    if (!b) co_return copse::Fail(b.error());
    std::copy(b->begin(), b->end(), buf.begin());
    co_return b->size();
  }
  asio::awaitable<Result<void>> Send(std::span<const uint8_t> buf) override {
    std::lock_guard l(mu);
    sent.emplace_back(buf.begin(), buf.end());
    co_return Result<void>{};
  }
  void Close() override {
    closed = true;
    replies.Close();
  }
  void SetReadDeadline(std::optional<Time>) override {}
  AddrPort LocalAddr() const override { return {}; }
  AddrPort RemoteAddr() const override { return {}; }

  std::string addr;
  Inbox replies;
  std::mutex mu;
  std::vector<Bytes> sent;
  std::atomic<bool> closed{false};
};

// The server's socket inside the tunnel: gives the receive loop the
// datagrams the test pushes (counting the receives, so a test knows when a
// datagram has been handled) and records what goes back to edges.
class FakeEdgeSocket final : public copse::PacketConn {
 public:
  explicit FakeEdgeSocket(asio::any_io_executor ex) : inbox(ex) {}
  asio::awaitable<Result<std::size_t>> ReceiveFrom(std::span<uint8_t> buf, AddrPort& from) override {
    receives++;
    auto d = co_await inbox.Pop();
    if (!d) co_return copse::Fail(d.error());
    std::copy(d->first.begin(), d->first.end(), buf.begin());
    from = d->second;
    co_return d->first.size();
  }
  asio::awaitable<Result<void>> SendTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    std::lock_guard l(mu);
    sent.push_back({Bytes(buf.begin(), buf.end()), to});
    co_return Result<void>{};
  }
  void Close() override {}
  void SetReadDeadline(std::optional<Time>) override {}
  AddrPort LocalAddr() const override { return {}; }
  Queue<std::pair<Bytes, AddrPort>> inbox;
  std::atomic<int> receives{0};
  std::mutex mu;
  std::vector<std::pair<Bytes, AddrPort>> sent;
};

Bytes HeaderDgram(std::string_view json, std::string_view payload = "") {
  return B(copse::tunnel::EncodeHeaderFrame(json, payload));
}
Bytes DataDgram(std::string_view payload) { return B(copse::tunnel::EncodeDataFrame(payload)); }

const AddrPort kEdgeA{asio::ip::make_address("10.9.0.1"), 40001};
const AddrPort kEdgeB{asio::ip::make_address("fd00::1"), 40002};
constexpr const char* kDns = R"({"proto":"udp","host":"10.1.2.3","port":53})";

class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() {
    server_ = New({[this] { return now_; }, nullptr});
  }
  // A server whose targets are FakeTargets on the test's loop.
  std::shared_ptr<tamarin::UdpServer> New(copse::LoopClock clock, std::size_t per_edge = tamarin::kUdpFlowsPerEdge,
                                          std::size_t total = 4096) {
    return tamarin::UdpServer::New(
        io_.get_executor(), edge_sock_,
        {clock,
         [this](std::string addr) -> asio::awaitable<Result<std::shared_ptr<copse::DatagramConn>>> {
           std::lock_guard l(mu_);
           dialed_.push_back(addr);
           if (refuse_dial_) co_return copse::Fail("refused", copse::ErrorKind::Refused);
           auto t = std::make_shared<FakeTarget>(io_.get_executor(), addr);
           targets_.push_back(t);
           co_return t;
         },
         per_edge, total});
  }
  // The indices of the targets whose flows were closed.
  std::vector<std::size_t> Closed() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < targets_.size(); i++) {
      if (targets_[i]->closed) out.push_back(i);
    }
    return out;
  }
  // Runs body to its end, with the server's tasks on the same loop.
  void Run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
      for (auto& t : targets_) t->Close();  // lets the reply tasks end
    }, asio::detached);
    io_.run();
    ASSERT_TRUE(done);
  }
  // Waits a little, in real time, for what real sockets do.
  asio::awaitable<void> Nap() {
    asio::steady_timer t(io_, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Lets spawned reply tasks run up to their next wait.
  asio::awaitable<void> Settle() {
    for (int i = 0; i < 20; i++) co_await asio::post(io_.get_executor(), asio::use_awaitable);
  }

  asio::io_context io_;
  Time now_ = Time() + 1000h;
  bool refuse_dial_ = false;
  std::shared_ptr<FakeEdgeSocket> edge_sock_ = std::make_shared<FakeEdgeSocket>(io_.get_executor());
  std::mutex mu_;  // dialed and targets, for a test whose loop runs on a thread of its own
  std::vector<std::string> dialed_;
  std::vector<std::shared_ptr<FakeTarget>> targets_;
  std::shared_ptr<tamarin::UdpServer> server_;
};

TEST_F(UdpServerTest, RefusedDatagramsOpenNoFlow) {
  struct Case {
    const char* name;
    Bytes dgram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"kind 2", {2, 'x', 'y'}},
      {"data before any header", DataDgram("hello")},
      {"header length byte only", {0, 0}},
      {"header longer than datagram", {0, 0, 40, '{', '}'}},
      {"not JSON", HeaderDgram("{proto")},
      {"trailing garbage", HeaderDgram(R"({"proto":"udp","host":"h","port":1} x)")},
      {"quoted port", HeaderDgram(R"({"proto":"udp","host":"h","port":"53"})")},
      {"capital UDP", HeaderDgram(R"({"proto":"UDP","host":"h","port":53})")},
      {"tcp on the udp port", HeaderDgram(R"({"proto":"tcp","host":"h","port":53})")},
      {"port 0", HeaderDgram(R"({"proto":"udp","host":"h","port":0})")},
      {"port 65536 (would truncate to 0)", HeaderDgram(R"({"proto":"udp","host":"h","port":65536})")},
      {"port 65589 (would truncate to 53)", HeaderDgram(R"({"proto":"udp","host":"h","port":65589})")},
      {"negative port", HeaderDgram(R"({"proto":"udp","host":"h","port":-1})")},
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      co_await server_->Handle(c.dgram, kEdgeA);
      EXPECT_EQ(co_await server_->FlowCount(), 0u);
    }
    EXPECT_TRUE(dialed_.empty()) << dialed_.front();
  });
}

TEST_F(UdpServerTest, FlowForwardsBothWaysToTheSameEdgeAddress) {
  Run([&]() -> asio::awaitable<void> {
    co_await server_->Handle(HeaderDgram(kDns), kEdgeB);  // empty payload: opens, sends nothing
    EXPECT_EQ(dialed_, std::vector<std::string>{"10.1.2.3:53"});
    EXPECT_EQ(co_await server_->FlowCount(), 1u);
    EXPECT_TRUE(targets_[0]->sent.empty());

    co_await server_->Handle(DataDgram("q"), kEdgeB);  // 2 bytes: forwards 1
    co_await server_->Handle(HeaderDgram(kDns, "with-header"), kEdgeB);
    EXPECT_EQ(targets_[0]->sent, (std::vector<Bytes>{B("q"), B("with-header")}));

    targets_[0]->replies.Push(B("answer"));
    co_await Settle();
    EXPECT_EQ(edge_sock_->sent.size(), 1u);
    if (edge_sock_->sent.size() != 1) co_return;
    EXPECT_EQ(edge_sock_->sent[0].first, B("answer"));  // unchanged: no kind byte
    EXPECT_EQ(edge_sock_->sent[0].second, kEdgeB);

    // Another source is another flow.
    co_await server_->Handle(HeaderDgram(R"({"proto":"udp","host":"fd00::5","port":53})", "x"), kEdgeA);
    EXPECT_EQ(dialed_.back(), "[fd00::5]:53");
    EXPECT_EQ(co_await server_->FlowCount(), 2u);
  });
}

TEST_F(UdpServerTest, OpenFlowIgnoresLaterHeaders) {
  Run([&]() -> asio::awaitable<void> {
    co_await server_->Handle(HeaderDgram(kDns, "a"), kEdgeA);
    co_await server_->Handle(HeaderDgram(R"({"proto":"udp","host":"other.example","port":9})", "b"), kEdgeA);
    co_await server_->Handle(HeaderDgram("not json at all", "c"), kEdgeA);
    EXPECT_EQ(dialed_.size(), 1u);
    EXPECT_EQ(targets_[0]->sent, (std::vector<Bytes>{B("a"), B("b"), B("c")}));
  });
}

TEST_F(UdpServerTest, FailedTargetOpensNoFlowAndNextHeaderRetries) {
  Run([&]() -> asio::awaitable<void> {
    refuse_dial_ = true;
    co_await server_->Handle(HeaderDgram(kDns, "a"), kEdgeA);
    EXPECT_EQ(co_await server_->FlowCount(), 0u);
    refuse_dial_ = false;
    co_await server_->Handle(HeaderDgram(kDns, "b"), kEdgeA);
    EXPECT_EQ(co_await server_->FlowCount(), 1u);
    EXPECT_EQ(targets_[0]->sent, std::vector<Bytes>{B("b")});
  });
}

TEST_F(UdpServerTest, SweeperClosesOnlyFlowsIdleOverAMinute) {
  Run([&]() -> asio::awaitable<void> {
    co_await server_->Handle(HeaderDgram(kDns), kEdgeA);  // quiet flow
    co_await server_->Handle(HeaderDgram(kDns), kEdgeB);  // its target keeps talking
    const Time start = now_;
    for (int tick = 1; tick <= 6; tick++) {  // sweeps every 15 s, as the server does
      now_ = start + tick * 15s;
      if (tick <= 4) {
        targets_[1]->replies.Push(B("tick"));
        co_await Settle();
      }
      co_await server_->Sweep(now_);
      co_await Settle();
      SCOPED_TRACE(tick);
      // At 60 s exactly the quiet flow is not yet "more than 60 s" idle.
      EXPECT_EQ(targets_[0]->closed.load(), tick >= 5);
    }
    EXPECT_FALSE(targets_[1]->closed.load()) << "last target datagram at 60 s keeps it until past 120 s";
    EXPECT_EQ(co_await server_->FlowCount(), 1u);  // the reply task removed the closed flow

    // The edge's next header from that address opens a new flow.
    co_await server_->Handle(HeaderDgram(kDns, "again"), kEdgeA);
    EXPECT_EQ(dialed_.size(), 3u);
    EXPECT_EQ(targets_[2]->sent, std::vector<Bytes>{B("again")});

    // An edge datagram with an empty payload also counts as activity.
    now_ += 50s;
    co_await server_->Handle(HeaderDgram(kDns), kEdgeA);
    now_ += 50s;
    co_await server_->Sweep(now_);
    EXPECT_FALSE(targets_[2]->closed.load());
  });
}

TEST_F(UdpServerTest, FailedTargetReadEndsOnlyThatFlow) {
  Run([&]() -> asio::awaitable<void> {
    co_await server_->Handle(HeaderDgram(kDns), kEdgeA);
    co_await server_->Handle(HeaderDgram(kDns), kEdgeB);
    targets_[0]->Close();  // the target socket fails
    co_await Settle();
    EXPECT_EQ(co_await server_->FlowCount(), 1u);
    co_await server_->Handle(DataDgram("lost"), kEdgeA);  // no flow any more: dropped
    co_await server_->Handle(DataDgram("kept"), kEdgeB);
    EXPECT_TRUE(targets_[0]->sent.empty());
    EXPECT_EQ(targets_[1]->sent, std::vector<Bytes>{B("kept")});
  });
}

// An edge that left the configuration: every flow from its address ends at
// once, whatever its port, and other edges' flows go on.
TEST_F(UdpServerTest, EndingAnEdgesFlowsLeavesTheOthers) {
  Run([&]() -> asio::awaitable<void> {
    const AddrPort other_port{kEdgeA.addr, 40009};
    co_await server_->Handle(HeaderDgram(kDns), kEdgeA);
    co_await server_->Handle(HeaderDgram(kDns), other_port);
    co_await server_->Handle(HeaderDgram(kDns), kEdgeB);
    co_await server_->EndFlowsFrom(kEdgeA.addr);
    co_await Settle();
    EXPECT_TRUE(targets_[0]->closed.load());
    EXPECT_TRUE(targets_[1]->closed.load());
    EXPECT_FALSE(targets_[2]->closed.load());
    EXPECT_EQ(co_await server_->FlowCount(), 1u);
  });
}

// The real receive loop and sweeper on fake time: junk from a flow's source
// is no activity, a sweep comes every 15 s, a flow goes once more than 60 s
// passed since its last valid datagram, and the sweeper outlives the loop
// until its last flow is gone.
TEST_F(UdpServerTest, ServeAndSweepOnFakeTime) {
  copse::testing::FakeTime time;
  auto srv = New(time.Clock());
  auto work = asio::make_work_guard(io_);
  std::thread loop([&] { io_.run(); });
  auto served = asio::co_spawn(io_, srv->Serve(), asio::use_future);
  // Pushes datagrams and waits until the loop has handled them all.
  auto deliver = [&](std::vector<std::pair<Bytes, AddrPort>> dgrams) {
    // The loop is in its next receive once it has handled a datagram.
    const int after = edge_sock_->receives + int(dgrams.size());
    for (auto& d : dgrams) edge_sock_->inbox.Push(std::move(d));
    return Eventually([&] { return edge_sock_->receives >= after; });
  };
  auto target = [&](std::size_t i) {
    std::lock_guard l(mu_);
    return i < targets_.size() ? targets_[i] : nullptr;
  };
  auto flows = [&] { return asio::co_spawn(io_, srv->FlowCount(), asio::use_future).get(); };
  const std::vector<std::pair<Bytes, AddrPort>> junk = {
      {{1}, kEdgeA},                     // too short
      {{0, 0}, kEdgeA},                  // no room for the length
      {{0, 0, 40, '{', '}'}, kEdgeA},    // length beyond the datagram
      {{2, 'x', 'y'}, kEdgeA},           // unknown kind
  };

  ASSERT_TRUE(Eventually([&] { return edge_sock_->receives == 1; })) << edge_sock_->receives << " " << (served.wait_for(0s) == std::future_status::ready);
  ASSERT_TRUE(deliver({{HeaderDgram(kDns, "hi"), kEdgeA}}));
  ASSERT_TRUE(target(0));
  ASSERT_TRUE(time.WaitIdle(1));  // the sweeper
  for (int s = 15; s <= 60; s += 15) {
    time.Advance(15s);
    ASSERT_TRUE(time.WaitIdle(1)) << s;
    ASSERT_TRUE(deliver(junk));
    EXPECT_FALSE(target(0)->closed) << "swept at " << s << " s, idle for only " << s << " s";
  }
  time.Advance(14s);  // 74 s idle, but the next sweep is at 75 s
  ASSERT_TRUE(deliver(junk));
  EXPECT_FALSE(target(0)->closed);
  time.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return target(0)->closed.load(); })) << "junk kept the flow alive";
  EXPECT_TRUE(Eventually([&] { return flows() == 0; }));

  // A flow open when the receive loop ends is still swept, and the sweeper
  // ends once nothing is left for it.
  ASSERT_TRUE(time.WaitIdle(1));
  ASSERT_TRUE(deliver({{HeaderDgram(kDns), kEdgeB}}));
  ASSERT_TRUE(target(1));
  edge_sock_->inbox.Close();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  for (int i = 0; i < 4; i++) {
    time.Advance(15s);
    ASSERT_TRUE(time.WaitIdle(1)) << "the sweeper ended with a flow still open";
  }
  EXPECT_FALSE(target(1)->closed);
  time.Advance(15s);
  EXPECT_TRUE(Eventually([&] { return target(1)->closed.load(); }));
  EXPECT_TRUE(Eventually([&] { return flows() == 0; }));
  time.Advance(15s);
  EXPECT_TRUE(Eventually([&] { return time.Sleeping() == 0; })) << "the sweeper goes on with no flow left";

  work.reset();
  io_.stop();
  loop.join();
}

TEST(UdpFlowsFor, HalfTheDescriptorsAndNeverAllButTheLast128) {
  const std::pair<uint64_t, std::size_t> cases[] = {
      {0, 0}, {128, 0}, {129, 1}, {200, 72}, {256, 128}, {1024, 512}, {524288, 262144},
  };
  for (auto [limit, flows] : cases) EXPECT_EQ(tamarin::UdpFlowsFor(limit), flows) << limit;
  EXPECT_GE(tamarin::UdpFlowsFor(UINT64_MAX), std::size_t{1} << 32);
}

AddrPort EdgeA(uint16_t port) { return {kEdgeA.addr, port}; }

// One edge's flows beyond its bound: each new one replaces the edge's flow
// whose last datagram, from the edge or from the target, is the oldest.
TEST_F(UdpServerTest, AnEdgeBeyondItsBoundReplacesItsLeastRecentlyActiveFlow) {
  server_ = New({[this] { return now_; }, nullptr}, /*per_edge=*/3);
  // Least recently active first: flow 3, then 1, then 2.
  const std::pair<uint16_t, std::vector<std::size_t>> steps[] = {
      {4, {2}}, {5, {0, 2}}, {6, {0, 1, 2}},
  };
  Run([&]() -> asio::awaitable<void> {
    for (uint16_t p : {1, 2, 3}) {  // targets 0, 1, 2
      now_ += 1s;
      co_await server_->Handle(HeaderDgram(kDns), EdgeA(p));
    }
    now_ += 1s;
    co_await server_->Handle(DataDgram("x"), EdgeA(1));  // the edge's datagram on flow 1
    now_ += 1s;
    targets_[1]->replies.Push(B("r"));  // a reply on flow 2
    co_await Settle();
    co_await server_->Handle(HeaderDgram(kDns), kEdgeB);  // target 3: another edge's bound is its own
    EXPECT_EQ(co_await server_->FlowCount(), 4u);

    for (const auto& [port, closed] : steps) {
      now_ += 1s;
      co_await server_->Handle(HeaderDgram(kDns), EdgeA(port));
      EXPECT_EQ(Closed(), closed) << "flow from port " << port;
      EXPECT_EQ(co_await server_->FlowCount(), 4u);
    }
  });
}

// A replaced flow is gone at once: its source's data is dropped, and its
// next header opens a new flow that the old reply task, ending meanwhile,
// leaves alone. The sweeper still ends what is left once idle.
TEST_F(UdpServerTest, AReplacedFlowIsGoneAtOnce) {
  server_ = New({[this] { return now_; }, nullptr}, /*per_edge=*/1);
  Run([&]() -> asio::awaitable<void> {
    co_await server_->Handle(HeaderDgram(kDns), EdgeA(1));  // target 0
    now_ += 1s;
    co_await server_->Handle(HeaderDgram(kDns), EdgeA(2));  // target 1 replaces it
    co_await server_->Handle(DataDgram("late"), EdgeA(1));
    EXPECT_TRUE(targets_[0]->sent.empty());
    now_ += 1s;
    co_await server_->Handle(HeaderDgram(kDns, "again"), EdgeA(1));  // target 2
    co_await Settle();
    EXPECT_EQ(Closed(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(targets_[2]->sent, std::vector<Bytes>{B("again")});
    EXPECT_EQ(co_await server_->FlowCount(), 1u);

    now_ += 61s;  // idle past kUdpIdle
    co_await server_->Sweep(now_);
    co_await Settle();
    EXPECT_EQ(co_await server_->FlowCount(), 0u);
  });
}

// All edges together beyond the total: the edge holding the most flows gives
// up its least recently active one (between equals, the quieter flow goes),
// so another edge's new flow is served however many one edge holds.
TEST_F(UdpServerTest, BeyondTheTotalTheEdgeWithTheMostFlowsGivesOneUp) {
  server_ = New({[this] { return now_; }, nullptr}, /*per_edge=*/10, /*total=*/4);
  const AddrPort k_edge_c{asio::ip::make_address("10.9.0.3"), 40003};
  const std::pair<AddrPort, std::vector<std::size_t>> steps[] = {
      {EdgeA(1), {}}, {EdgeA(2), {}}, {EdgeA(3), {}}, {EdgeA(4), {}},  // targets 0-3: the total
      {kEdgeB, {0}},                                                   // 4: A has the most
      {k_edge_c, {0, 1}},                                                // 5: still A (2 to 1 and 1)
      {AddrPort{kEdgeB.addr, 1}, {0, 1, 2}},                           // 6: A once more
      {AddrPort{k_edge_c.addr, 1}, {0, 1, 2, 4}},                        // 7: B and C hold 2, B's is older
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& [from, closed] : steps) {
      now_ += 1s;
      co_await server_->Handle(HeaderDgram(kDns), from);
      EXPECT_EQ(Closed(), closed) << "flow from " << from.String();
      EXPECT_EQ(co_await server_->FlowCount(), std::min<std::size_t>(targets_.size(), 4));
    }
  });
}

// Replies through real sockets, a buffer taken for each as it comes: every
// size arrives whole, from nothing to the largest IPv4 datagram.
TEST_F(UdpServerTest, RepliesOfEverySizeComeBackWhole) {
  server_ = tamarin::UdpServer::New(io_.get_executor(), edge_sock_,
                                   {{[this] { return now_; }, nullptr}, [](std::string addr) {
                                      return copse::DialUDP(copse::Context::Background(), std::move(addr));
                                    }});
  auto target = copse::ListenUDP(io_.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(target);
  const std::vector<std::size_t> sizes = {0, 1, 1400, 65507};
  Run([&]() -> asio::awaitable<void> {
    const std::string h =
        R"({"proto":"udp","host":"127.0.0.1","port":)" + std::to_string((*target)->LocalAddr().port) + "}";
    co_await server_->Handle(HeaderDgram(h, "q"), kEdgeA);
    Bytes buf(65535);
    AddrPort flow;
    auto got = co_await (*target)->ReceiveFrom(buf, flow);
    EXPECT_EQ(got ? *got : 0, 1u);
    for (std::size_t n : sizes) {
      Bytes reply(n);
      for (std::size_t i = 0; i < n; i++) reply[i] = uint8_t(i * 7 + n);
      EXPECT_TRUE(co_await (*target)->SendTo(reply, flow));
    }
    for (int i = 0; i < 2000 && edge_sock_->sent.size() < sizes.size(); i++) co_await Nap();
    EXPECT_EQ(edge_sock_->sent.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size() && i < edge_sock_->sent.size(); i++) {
      Bytes want(sizes[i]);
      for (std::size_t j = 0; j < sizes[i]; j++) want[j] = uint8_t(j * 7 + sizes[i]);
      EXPECT_EQ(edge_sock_->sent[i].first, want) << sizes[i] << " bytes";
      EXPECT_EQ(edge_sock_->sent[i].second, kEdgeA);
    }
    // Closed while it waits for a reply, the flow ends.
    now_ += 61s;  // idle past kUdpIdle
    co_await server_->Sweep(now_);
    for (int i = 0; i < 2000 && co_await server_->FlowCount() != 0; i++) co_await Nap();
    EXPECT_EQ(co_await server_->FlowCount(), 0u);
    (*target)->Close();
  });
}

}  // namespace
