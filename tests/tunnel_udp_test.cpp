// The tunnel's UDP server in process: framing, flow keys, replies, and the
// sweeper's idle rules on a clock the test moves by hand.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "copse/tunnel/header.hpp"
#include "tamarin/tunnel_udp.hpp"

namespace {

using copse::AddrPort;
using copse::Result;
using copse::Time;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A datagram queue that a receiver awaits; closing it fails the receiver.
class Inbox {
 public:
  explicit Inbox(asio::any_io_executor ex) : ch_(ex, 64) {}
  void Push(Bytes b) { ch_.try_send(asio::error_code{}, std::move(b)); }
  void Close() { ch_.close(); }
  asio::awaitable<Result<Bytes>> Pop() {
    auto [ec, b] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return copse::Fail("closed", copse::ErrorKind::Closed);
    co_return std::move(b);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Bytes)> ch_;
};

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

// The server's socket inside the tunnel: records what goes back to edges.
class FakeEdgeSocket final : public copse::PacketConn {
 public:
  asio::awaitable<Result<std::size_t>> ReceiveFrom(std::span<uint8_t>, AddrPort&) override {
    co_return copse::Fail("not used", copse::ErrorKind::Closed);
  }
  asio::awaitable<Result<void>> SendTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    std::lock_guard l(mu);
    sent.push_back({Bytes(buf.begin(), buf.end()), to});
    co_return Result<void>{};
  }
  void Close() override {}
  void SetReadDeadline(std::optional<Time>) override {}
  AddrPort LocalAddr() const override { return {}; }
  std::mutex mu;
  std::vector<std::pair<Bytes, AddrPort>> sent;
};

Bytes headerDgram(std::string_view json, std::string_view payload = "") {
  Bytes d{tamarin::kKindHeader, uint8_t(json.size() >> 8), uint8_t(json.size())};
  d.insert(d.end(), json.begin(), json.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}
Bytes dataDgram(std::string_view payload) {
  Bytes d{tamarin::kKindData};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

const AddrPort kEdgeA{asio::ip::make_address("10.9.0.1"), 40001};
const AddrPort kEdgeB{asio::ip::make_address("fd00::1"), 40002};
constexpr const char* kDns = R"({"proto":"udp","host":"10.1.2.3","port":53})";

class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() {
    server = tamarin::UdpServer::New(io.get_executor(), edge_sock,
                                      {[this] { return now; },
                                       [this](std::string addr) -> asio::awaitable<Result<std::shared_ptr<copse::DatagramConn>>> {
                                         dialed.push_back(addr);
                                         if (refuse_dial) co_return copse::Fail("refused", copse::ErrorKind::Refused);
                                         auto t = std::make_shared<FakeTarget>(io.get_executor(), addr);
                                         targets.push_back(t);
                                         co_return t;
                                       }});
  }
  // Runs body to its end, with the server's tasks on the same loop.
  void Run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
      for (auto& t : targets) t->Close();  // lets the reply tasks end
    }, asio::detached);
    io.run();
    ASSERT_TRUE(done);
  }
  // Lets spawned reply tasks run up to their next wait.
  asio::awaitable<void> Settle() {
    for (int i = 0; i < 20; i++) co_await asio::post(io.get_executor(), asio::use_awaitable);
  }

  asio::io_context io;
  Time now = Time() + 1000h;
  bool refuse_dial = false;
  std::shared_ptr<FakeEdgeSocket> edge_sock = std::make_shared<FakeEdgeSocket>();
  std::vector<std::string> dialed;
  std::vector<std::shared_ptr<FakeTarget>> targets;
  std::shared_ptr<tamarin::UdpServer> server;
};

TEST_F(UdpServerTest, RefusedDatagramsOpenNoFlow) {
  struct Case {
    const char* name;
    Bytes dgram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {tamarin::kKindData}},
      {"kind 2", {2, 'x', 'y'}},
      {"data before any header", dataDgram("hello")},
      {"header length byte only", {tamarin::kKindHeader, 0}},
      {"header longer than datagram", {tamarin::kKindHeader, 0, 40, '{', '}'}},
      {"not JSON", headerDgram("{proto")},
      {"trailing garbage", headerDgram(R"({"proto":"udp","host":"h","port":1} x)")},
      {"quoted port", headerDgram(R"({"proto":"udp","host":"h","port":"53"})")},
      {"capital UDP", headerDgram(R"({"proto":"UDP","host":"h","port":53})")},
      {"tcp on the udp port", headerDgram(R"({"proto":"tcp","host":"h","port":53})")},
      {"port 0", headerDgram(R"({"proto":"udp","host":"h","port":0})")},
      {"port 65536 (would truncate to 0)", headerDgram(R"({"proto":"udp","host":"h","port":65536})")},
      {"port 65589 (would truncate to 53)", headerDgram(R"({"proto":"udp","host":"h","port":65589})")},
      {"negative port", headerDgram(R"({"proto":"udp","host":"h","port":-1})")},
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      co_await server->Handle(c.dgram, kEdgeA);
      EXPECT_EQ(co_await server->FlowCount(), 0u);
    }
    EXPECT_TRUE(dialed.empty()) << dialed.front();
  });
}

TEST_F(UdpServerTest, FlowForwardsBothWaysToTheSameEdgeAddress) {
  Run([&]() -> asio::awaitable<void> {
    co_await server->Handle(headerDgram(kDns), kEdgeB);  // empty payload: opens, sends nothing
    EXPECT_EQ(dialed, std::vector<std::string>{"10.1.2.3:53"});
    EXPECT_EQ(co_await server->FlowCount(), 1u);
    EXPECT_TRUE(targets[0]->sent.empty());

    co_await server->Handle(dataDgram("q"), kEdgeB);  // 2 bytes: forwards 1
    co_await server->Handle(headerDgram(kDns, "with-header"), kEdgeB);
    EXPECT_EQ(targets[0]->sent, (std::vector<Bytes>{B("q"), B("with-header")}));

    targets[0]->replies.Push(B("answer"));
    co_await Settle();
    EXPECT_EQ(edge_sock->sent.size(), 1u);
    if (edge_sock->sent.size() != 1) co_return;
    EXPECT_EQ(edge_sock->sent[0].first, B("answer"));  // unchanged: no kind byte
    EXPECT_EQ(edge_sock->sent[0].second, kEdgeB);

    // Another source is another flow.
    co_await server->Handle(headerDgram(R"({"proto":"udp","host":"fd00::5","port":53})", "x"), kEdgeA);
    EXPECT_EQ(dialed.back(), "[fd00::5]:53");
    EXPECT_EQ(co_await server->FlowCount(), 2u);
  });
}

TEST_F(UdpServerTest, OpenFlowIgnoresLaterHeaders) {
  Run([&]() -> asio::awaitable<void> {
    co_await server->Handle(headerDgram(kDns, "a"), kEdgeA);
    co_await server->Handle(headerDgram(R"({"proto":"udp","host":"other.example","port":9})", "b"), kEdgeA);
    co_await server->Handle(headerDgram("not json at all", "c"), kEdgeA);
    EXPECT_EQ(dialed.size(), 1u);
    EXPECT_EQ(targets[0]->sent, (std::vector<Bytes>{B("a"), B("b"), B("c")}));
  });
}

TEST_F(UdpServerTest, FailedTargetOpensNoFlowAndNextHeaderRetries) {
  Run([&]() -> asio::awaitable<void> {
    refuse_dial = true;
    co_await server->Handle(headerDgram(kDns, "a"), kEdgeA);
    EXPECT_EQ(co_await server->FlowCount(), 0u);
    refuse_dial = false;
    co_await server->Handle(headerDgram(kDns, "b"), kEdgeA);
    EXPECT_EQ(co_await server->FlowCount(), 1u);
    EXPECT_EQ(targets[0]->sent, std::vector<Bytes>{B("b")});
  });
}

TEST_F(UdpServerTest, SweeperClosesOnlyFlowsIdleOverAMinute) {
  Run([&]() -> asio::awaitable<void> {
    co_await server->Handle(headerDgram(kDns), kEdgeA);  // quiet flow
    co_await server->Handle(headerDgram(kDns), kEdgeB);  // its target keeps talking
    const Time start = now;
    for (int tick = 1; tick <= 6; tick++) {  // sweeps every 15 s, as the server does
      now = start + tick * 15s;
      if (tick <= 4) {
        targets[1]->replies.Push(B("tick"));
        co_await Settle();
      }
      co_await server->Sweep(now);
      co_await Settle();
      SCOPED_TRACE(tick);
      // At 60 s exactly the quiet flow is not yet "more than 60 s" idle.
      EXPECT_EQ(targets[0]->closed.load(), tick >= 5);
    }
    EXPECT_FALSE(targets[1]->closed.load()) << "last target datagram at 60 s keeps it until past 120 s";
    EXPECT_EQ(co_await server->FlowCount(), 1u);  // the reply task removed the closed flow

    // The edge's next header from that address opens a new flow.
    co_await server->Handle(headerDgram(kDns, "again"), kEdgeA);
    EXPECT_EQ(dialed.size(), 3u);
    EXPECT_EQ(targets[2]->sent, std::vector<Bytes>{B("again")});

    // An edge datagram with an empty payload also counts as activity.
    now += 50s;
    co_await server->Handle(headerDgram(kDns), kEdgeA);
    now += 50s;
    co_await server->Sweep(now);
    EXPECT_FALSE(targets[2]->closed.load());
  });
}

TEST_F(UdpServerTest, FailedTargetReadEndsOnlyThatFlow) {
  Run([&]() -> asio::awaitable<void> {
    co_await server->Handle(headerDgram(kDns), kEdgeA);
    co_await server->Handle(headerDgram(kDns), kEdgeB);
    targets[0]->Close();  // the target socket fails
    co_await Settle();
    EXPECT_EQ(co_await server->FlowCount(), 1u);
    co_await server->Handle(dataDgram("lost"), kEdgeA);  // no flow any more: dropped
    co_await server->Handle(dataDgram("kept"), kEdgeB);
    EXPECT_TRUE(targets[0]->sent.empty());
    EXPECT_EQ(targets[1]->sent, std::vector<Bytes>{B("kept")});
  });
}

}  // namespace
