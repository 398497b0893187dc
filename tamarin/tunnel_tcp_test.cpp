// One tunnelled stream served in process over loopback OS streams: the
// header deadline, the dial limit, and header payload reaching the target first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/refused_port.hpp"
#include "tamarin/tunnel_tcp.hpp"

namespace {

using copse::ByteStream;
using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

asio::awaitable<Pair> ConnectedPair(std::shared_ptr<copse::StreamListener> l) {
  auto c = co_await copse::DialTCP(copse::Context::Background(), l->Addr().String(), 5s);
  EXPECT_TRUE(c);
  auto s = co_await l->Accept();
  EXPECT_TRUE(s);
  co_return Pair{*c, *s};
}

asio::awaitable<std::string> ReadAll(std::shared_ptr<ByteStream> s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

asio::awaitable<void> Write(std::shared_ptr<ByteStream> s, std::string text) {
  (void)co_await s->WriteAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(HandleStream, EdgeWithoutAHeaderIsClosedAtTheDeadline) {
  copse::Runtime rt{2};
  rt.BlockOn([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto l = *copse::ListenTCP("127.0.0.1:0");
    for (std::string sent : {"", R"({"proto":"tcp","host":"127.0.0.1","port":1)"}) {
      // (no SCOPED_TRACE: this coroutine resumes on other threads)
      auto p = co_await ConnectedPair(l);
      co_await Write(p.client, sent);  // nothing, or a header without its line feed
      auto got = co_await (tamarin::tunnelsrv::handleStream(p.server, {200ms, 8s}) && ReadAll(p.client));
      EXPECT_EQ(got, "") << "after sending: " << sent;
    }
    l->Close();
  }());
}

// A port on 127.0.0.1 where connection attempts hang: a listener with no
// room in its accept queue drops further SYNs, as a firewall would.
class BlackHole {
 public:
  BlackHole() {
    fd_ = copse::testing::BoundLoopbackTcp(port);
    ::listen(fd_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // Fill the queue until an attempt gets no answer.
    for (int i = 0; i < 8 && !full; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{c, POLLOUT, 0};
      full = ::poll(&p, 1, 500) == 0;
    }
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port = 0;
  bool full = false;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

TEST(HandleStream, TargetThatDropsConnectionAttemptsIsGivenUpAtTheDialLimit) {
  BlackHole hole;
  ASSERT_TRUE(hole.full) << "connection attempts to a full listener were not dropped";
  copse::Runtime rt{2};
  rt.BlockOn([](uint16_t port) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto l = *copse::ListenTCP("127.0.0.1:0");
    auto p = co_await ConnectedPair(l);
    co_await Write(p.client, R"({"proto":"tcp","host":"127.0.0.1","port":)" + std::to_string(port) + "}\n");
    auto serve = tamarin::tunnelsrv::handleStream(p.server, {10s, 300ms});
    // The kernel alone would go on retrying for about two minutes.
    auto outcome = co_await ((std::move(serve) && ReadAll(p.client)) || copse::Sleep(copse::Context::Background(), 20s));
    EXPECT_EQ(outcome.index(), 0u) << "the stream was still open after 20 s";
    if (outcome.index() == 0) EXPECT_EQ(std::get<0>(outcome), "") << "no byte reaches the edge";
    l->Close();
  }(hole.port));
}

TEST(HandleStream, PayloadBehindTheHeaderReachesTheTargetFirst) {
  copse::Runtime rt{2};
  rt.BlockOn([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto tunnel = *copse::ListenTCP("127.0.0.1:0");
    auto target = *copse::ListenTCP("127.0.0.1:0");
    auto p = co_await ConnectedPair(tunnel);
    co_await Write(p.client, R"({"proto":"tcp","host":"127.0.0.1","port":)" + std::to_string(target->Addr().port) +
                                 "}\nfirst bytes");
    p.client->CloseWrite();
    auto serve = tamarin::tunnelsrv::handleStream(p.server, {});
    auto target_side = [](std::shared_ptr<copse::StreamListener> target) -> asio::awaitable<std::string> {
      auto t = co_await target->Accept();
      if (!t) co_return "no connection";
      std::string got = co_await ReadAll(*t);
      co_await Write(*t, "reply");
      (*t)->Close();
      co_return got;
    };
    auto [got, back] = co_await (target_side(target) && std::move(serve) && ReadAll(p.client));
    EXPECT_EQ(got, "first bytes");
    EXPECT_EQ(back, "reply");
    tunnel->Close();
    target->Close();
  }());
}

// A socket from `from` connected to l, and the stream l accepted for it.
asio::awaitable<std::pair<int, std::shared_ptr<ByteStream>>> AcceptedFrom(std::shared_ptr<copse::StreamListener> l,
                                                                         const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  a.sin_port = htons(l->Addr().port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto s = co_await l->Accept();
  EXPECT_TRUE(s);
  co_return std::pair{fd, *s};
}

// The splices of one edge share its allowance of large buffers; another
// edge's is its own, and an edge's allowance goes with its last splice.
TEST(LiveStreams, EachEdgesSplicesShareAnAllowanceOfTheirOwn) {
  copse::Runtime rt{2};
  rt.BlockOn([]() -> asio::awaitable<void> {
    using tamarin::tunnelsrv::LiveStreams;
    auto l = *copse::ListenTCP("127.0.0.1:0");
    auto a1 = co_await AcceptedFrom(l, "127.0.0.2");
    auto a2 = co_await AcceptedFrom(l, "127.0.0.2");
    auto b = co_await AcceptedFrom(l, "127.0.0.3");
    auto live = std::make_shared<LiveStreams>(2);
    {
      std::vector<std::unique_ptr<LiveStreams::Handle>> h;
      for (const auto& s : {a1.second, a2.second, b.second}) h.push_back(std::make_unique<LiveStreams::Handle>(live, s, s));
      EXPECT_EQ(h[0]->Large(), h[1]->Large());
      EXPECT_NE(h[0]->Large(), h[2]->Large());
      EXPECT_TRUE(h[0]->Large()->TryTake());
      EXPECT_TRUE(h[1]->Large()->TryTake());
      EXPECT_FALSE(h[0]->Large()->TryTake()) << "the edge's two are taken";
      EXPECT_TRUE(h[2]->Large()->TryTake()) << "the other edge keeps its own";
      h.erase(h.begin(), h.begin() + 2);
      EXPECT_EQ(h[0]->Large()->Free(), 1u);
    }
    LiveStreams::Handle again(live, a1.second, a1.second);
    EXPECT_EQ(again.Large()->Free(), 2u) << "a fresh allowance once the edge's splices ended";
    EXPECT_EQ(live->Size(), 1u);
    for (int fd : {a1.first, a2.first, b.first}) ::close(fd);
    l->Close();
  }());
}

}  // namespace
