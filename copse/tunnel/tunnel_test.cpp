// The header reader and the splice over real loopback TCP streams.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "copse/base/join.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/co_assert.hpp"
#include "copse/tunnel/tunnel.hpp"

namespace {

using copse::ByteStream;
using copse::Context;
using copse::ErrorKind;
using copse::tunnel::Header;
using namespace std::chrono_literals;

TEST(ParseHeader, LenientKeysStrictTypesAndEnd) {
  struct Case {
    const char* text;
    bool ok;
    Header want;
  };
  const Case cases[] = {
      {R"({"proto":"tcp","host":"10.0.0.5","port":22})", true, {"tcp", "10.0.0.5", 22}},
      {R"({"Proto":"tcp","HOST":"db","Port":5432,"extra":[1,2]})", true, {"tcp", "db", 5432}},
      {"{\"proto\":\"udp\",\"host\":\"fd00::5\",\"port\":53}\r\n", true, {"udp", "fd00::5", 53}},
      {R"({"host":"h"})", true, {"", "h", 0}},
      {R"({"proto":"tcp","host":"h","port":99999999999})", true, {"tcp", "h", 99999999999}},
      {R"({"proto":"tcp","host":"h","port":"22"})", false, {}},
      {R"({"proto":"tcp","host":"h","port":22.5})", false, {}},
      {R"({"proto":"tcp","host":"h","port":22} {"x":1})", false, {}},
      {R"({"proto":"tcp")", false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = copse::tunnel::ParseHeader(c.text);
    ASSERT_EQ(h.has_value(), c.ok) << (h ? "" : h.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(h->Proto, c.want.Proto);
    EXPECT_EQ(h->Host, c.want.Host);
    EXPECT_EQ(h->Port, c.want.Port);
  }
  EXPECT_EQ(copse::tunnel::EncodeHeader({"tcp", "fd00::5", 80}), "{\"proto\":\"tcp\",\"host\":\"fd00::5\",\"port\":80}\n");
}

// Two connected loopback TCP streams.
struct Pair {
  std::shared_ptr<ByteStream> client, server;
};

asio::awaitable<Pair> ConnectedPair() {
  auto l = copse::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  auto c = co_await copse::DialTCP(Context::Background(), (*l)->Addr().String(), 5s);
  EXPECT_TRUE(c) << c.error().message();
  auto s = co_await (*l)->Accept();
  EXPECT_TRUE(s);
  (*l)->Close();
  co_return Pair{*c, *s};
}

asio::awaitable<std::string> ReadAll(std::shared_ptr<ByteStream> s, copse::Error* end = nullptr) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (end) *end = n.error();
      co_return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

asio::awaitable<void> Write(std::shared_ptr<ByteStream> s, std::string_view text) {
  auto r = co_await s->WriteAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(r) << r.error().message();
}

class TunnelStreamTest : public ::testing::Test {
 protected:
  template <class F>
  void Run(F body) {
    rt_.BlockOn(body());
  }
  copse::Runtime rt_{2};
};

TEST_F(TunnelStreamTest, HeaderAndPayloadInOneSegment) {
  Run([]() -> asio::awaitable<void> {
    auto p = co_await ConnectedPair();
    co_await Write(p.client, "{\"proto\":\"tcp\",\"host\":\"t\",\"port\":7}\r\nPAY");
    auto r = std::make_shared<copse::BufferedReader>(p.server, 4096);
    auto h = co_await copse::tunnel::ReadHeader(*r);
    EXPECT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->Port, 7);
    // The payload that came with the header reaches the splice first, then
    // what follows on the stream itself.
    co_await Write(p.client, "LOAD");
    p.client->CloseWrite();
    auto source = copse::tunnel::SourceAfter(r);
    r.reset();
    std::string rest;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await source.ReadSome(buf);
      if (!n) break;
      rest.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(rest, "PAYLOAD");
  });
}

TEST_F(TunnelStreamTest, StreamEndingBeforeLineFeedIsAnError) {
  Run([]() -> asio::awaitable<void> {
    auto p = co_await ConnectedPair();
    co_await Write(p.client, R"({"proto":"tcp","host":"t","port":7})");  // a whole object, no line feed
    p.client->CloseWrite();
    copse::BufferedReader r(p.server, 4096);
    auto h = co_await copse::tunnel::ReadHeader(r);
    EXPECT_FALSE(h);
    if (!h) {
      EXPECT_TRUE(h.error().Is(ErrorKind::Eof)) << h.error().message();
    }
  });
}

TEST_F(TunnelStreamTest, OverlongHeaderLineIsRefused) {
  Run([]() -> asio::awaitable<void> {
    auto p = co_await ConnectedPair();
    // Written concurrently: the reader gives up before taking all of it.
    copse::Spawn(co_await asio::this_coro::executor,
                 [](std::shared_ptr<ByteStream> c) -> asio::awaitable<void> {
                   std::string big(200 * 1024, ' ');
                   (void)co_await c->WriteAll(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
                 }(p.client),
                 "writer");
    copse::BufferedReader r(p.server, 4096);
    auto h = co_await copse::tunnel::ReadHeader(r);
    EXPECT_FALSE(h);
    if (!h) {
      EXPECT_FALSE(h.error().Is(ErrorKind::Eof));
    }
    p.client->Close();
    p.server->Close();
  });
}

// edge <-> [agent side | Proxy | target side] <-> target
struct Splice {
  Pair tunnel, target;
  std::shared_ptr<copse::BufferedReader> reader;
};

asio::awaitable<Splice> NewSplice() {
  // One co_await per statement: GCC 12 mishandles several inside one braced initializer.
  Splice s;
  s.tunnel = co_await ConnectedPair();
  s.target = co_await ConnectedPair();
  s.reader = std::make_shared<copse::BufferedReader>(s.tunnel.server, 4096);
  co_return s;
}

asio::awaitable<std::pair<int64_t, int64_t>> RunProxy(Splice s) {
  co_return co_await copse::tunnel::Proxy(s.tunnel.server, copse::tunnel::SourceOf(s.reader), s.target.client,
                                          copse::tunnel::SourceOf(s.target.client));
}

TEST_F(TunnelStreamTest, HalfClosePropagatesBothWays) {
  Run([]() -> asio::awaitable<void> {
    Splice s = co_await NewSplice();
    auto edge = s.tunnel.client;
    auto target = s.target.server;

    auto side = [](std::shared_ptr<ByteStream> edge, std::shared_ptr<ByteStream> target) -> asio::awaitable<void> {
      // The target answers and ends its side first.
      co_await Write(target, "answer");
      EXPECT_TRUE(target->CloseWrite());
      copse::Error end;
      EXPECT_EQ(co_await ReadAll(edge, &end), "answer");
      EXPECT_TRUE(end.Is(ErrorKind::Eof)) << end.message();
      // The edge can still send after that; only its own end closes the splice.
      co_await Write(edge, "late bytes");
      EXPECT_TRUE(edge->CloseWrite());
      EXPECT_EQ(co_await ReadAll(target, &end), "late bytes");
      EXPECT_TRUE(end.Is(ErrorKind::Eof)) << end.message();
    };
    auto [counts, done] = co_await copse::Join(RunProxy(s), side(edge, target));
    EXPECT_EQ(counts.first, 10);
    EXPECT_EQ(counts.second, 6);
  });
}

// A stream that counts its reads in progress and its waits for bytes.
class Watched final : public ByteStream {
 public:
  explicit Watched(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  asio::awaitable<copse::Result<std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    ++reading;
    auto n = co_await s_->ReadSome(buf);
    --reading;
    co_return n;
  }
  asio::awaitable<copse::Result<void>> WaitReadable() override {
    ++waiting;
    auto r = co_await s_->WaitReadable();
    --waiting;
    co_return r;
  }
  asio::awaitable<copse::Result<void>> WriteAll(std::span<const uint8_t> buf) override {
    co_return co_await s_->WriteAll(buf);
  }
  copse::Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  void Abort() override { s_->Abort(); }
  void SetReadDeadline(std::optional<copse::Time> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<copse::Time> t) override { s_->SetWriteDeadline(t); }
  copse::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  copse::AddrPort RemoteAddr() const override { return s_->RemoteAddr(); }

  // Each direction waiting for its source's bytes, none inside a read.
  bool Idle() const { return reading == 0 && waiting == 1; }

  std::atomic<int> reading{0}, waiting{0};

 private:
  std::shared_ptr<ByteStream> s_;
};

// Polls cond on the loop until it holds or a generous limit passes.
template <class Cond>
asio::awaitable<bool> Until(Cond cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !cond(); i++) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return cond();
}

// Between messages each direction waits for its source's next bytes
// without a read in progress, so an idle splice holds no read buffer; the
// bytes that come later still pass intact.
TEST_F(TunnelStreamTest, AnIdleSpliceWaitsWithoutAReadBuffer) {
  Run([]() -> asio::awaitable<void> {
    Splice s = co_await NewSplice();
    auto edge_end = std::make_shared<Watched>(s.tunnel.server);
    auto target_end = std::make_shared<Watched>(s.target.client);
    auto side = [](Splice s, std::shared_ptr<Watched> a, std::shared_ptr<Watched> b) -> asio::awaitable<void> {
      for (std::string msg : {std::string(1024, 'q'), std::string("ping"), std::string(70000, 'r')}) {
        co_await Write(s.tunnel.client, msg);
        std::string got(msg.size(), '\0');
        for (std::size_t at = 0; at < got.size();) {
          auto n = co_await s.target.server->ReadSome(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()).subspan(at));
          CO_ASSERT_TRUE(n);
          at += *n;
        }
        EXPECT_TRUE(got == msg);
        co_await Write(s.target.server, "pong");
        uint8_t back[4];
        auto n = co_await s.tunnel.client->ReadSome(back);
        EXPECT_TRUE(n && *n == 4);
        EXPECT_TRUE(co_await Until([&] { return a->Idle() && b->Idle(); }))
            << "after " << msg.size() << " bytes: reading " << a->reading << " and " << b->reading;
      }
      EXPECT_TRUE(s.tunnel.client->CloseWrite());
      EXPECT_TRUE(s.target.server->CloseWrite());
    };
    auto proxy = copse::tunnel::Proxy(edge_end, copse::tunnel::SourceOf(edge_end), target_end,
                                      copse::tunnel::SourceOf(target_end));
    auto [counts, done] = co_await copse::Join(std::move(proxy), side(s, edge_end, target_end));
    EXPECT_EQ(counts.first, 1024 + 4 + 70000);
    EXPECT_EQ(counts.second, 12);
  });
}

// Bytes that differ from one position to the next, so a chunk copied twice,
// dropped or reordered shows.
std::string Pattern(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

// Writes text in chunks of changing sizes (around the splice's buffer
// sizes), so its reads go from small to large buffers and back, then ends.
asio::awaitable<void> WriteInChunks(std::shared_ptr<ByteStream> s, std::string text) {
  const std::size_t sizes[] = {1, 1023, 1024, 1025, 65536, 65537, 300000, 7};
  std::size_t at = 0;
  for (int i = 0; at < text.size(); i++) {
    std::size_t n = std::min(sizes[i % std::size(sizes)], text.size() - at);
    co_await Write(s, std::string_view(text).substr(at, n));
    at += n;
  }
  EXPECT_TRUE(s->CloseWrite());
}

asio::awaitable<std::string> SendAndReceive(std::shared_ptr<ByteStream> s, std::string out) {
  auto [sent, got] = co_await copse::Join(WriteInChunks(s, std::move(out)), ReadAll(s));
  co_return got;
}

TEST_F(TunnelStreamTest, BulkBothWaysAtOnceArrivesIntactAndCounted) {
  Run([]() -> asio::awaitable<void> {
    Splice s = co_await NewSplice();
    const std::string up = Pattern(5 << 20, 1), down = Pattern(3 << 20, 2);
    auto ends = copse::Join(SendAndReceive(s.tunnel.client, up), SendAndReceive(s.target.server, down));
    auto [counts, got] = co_await copse::Join(RunProxy(s), std::move(ends));
    EXPECT_EQ(counts.first, static_cast<int64_t>(up.size()));
    EXPECT_EQ(counts.second, static_cast<int64_t>(down.size()));
    EXPECT_TRUE(got.first == down) << "the edge got " << got.first.size() << " bytes";
    EXPECT_TRUE(got.second == up) << "the target got " << got.second.size() << " bytes";
  });
}

// One splice whose edge reads nothing holds its group's only large buffer;
// another splice of the group meanwhile reads through the small one and
// still moves everything intact, and once both end the allowance is whole.
TEST_F(TunnelStreamTest, PastTheAllowanceASpliceReadsThroughTheSmallBuffer) {
  Run([]() -> asio::awaitable<void> {
    auto large = std::make_shared<copse::tunnel::LargeBuffers>(1);
    Splice stalled = co_await NewSplice();
    Splice busy = co_await NewSplice();
    const std::string flood = Pattern(32 << 20, 3), up = Pattern(3 << 20, 4), down = Pattern(2 << 20, 5);
    auto proxy = [&large](Splice s) {
      return copse::tunnel::Proxy(s.tunnel.server, copse::tunnel::SourceOf(s.reader), s.target.client,
                                  copse::tunnel::SourceOf(s.target.client), large);
    };
    auto stalled_target = [&]() -> asio::awaitable<void> {
      co_await WriteInChunks(stalled.target.server, flood);
      EXPECT_EQ(co_await ReadAll(stalled.target.server), "");
    };
    auto stalled_edge = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 4000 && large->Free() > 0; i++) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(large->Free(), 0u) << "the flooded splice took the large buffer";
      auto ends = copse::Join(SendAndReceive(busy.tunnel.client, up), SendAndReceive(busy.target.server, down));
      auto [counts, got] = co_await copse::Join(proxy(busy), std::move(ends));
      EXPECT_EQ(counts.first, static_cast<int64_t>(up.size()));
      EXPECT_TRUE(got.first == down) << "the edge got " << got.first.size() << " bytes";
      EXPECT_TRUE(got.second == up) << "the target got " << got.second.size() << " bytes";
      EXPECT_TRUE(stalled.tunnel.client->CloseWrite());
      co_return co_await ReadAll(stalled.tunnel.client);
    };
    auto [counts, ends] = co_await copse::Join(proxy(stalled), copse::Join(stalled_target(), stalled_edge()));
    EXPECT_EQ(counts.second, static_cast<int64_t>(flood.size()));
    EXPECT_TRUE(ends.second == flood) << "the edge got " << ends.second.size() << " bytes";
    EXPECT_EQ(large->Free(), 1u);
  });
}

// A plain socket connected to a fresh listener, and the stream accepted
// there: the plain end can reset its connection.
struct RawPair {
  int fd = -1;
  std::shared_ptr<ByteStream> stream;
};

asio::awaitable<RawPair> NewRawPair() {
  auto l = *copse::ListenTCP("127.0.0.1:0");
  RawPair p;
  p.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l->Addr().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  p.stream = *co_await l->Accept();
  l->Close();
  co_return p;
}

void ResetAndClose(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// A reset on either side reaches the other side as a reset, never as an
// orderly end: the peer must be able to tell a cut from a finished transfer.
TEST_F(TunnelStreamTest, AResetOnOneSideIsAResetOnTheOther) {
  for (bool edge_cuts : {true, false}) {
    SCOPED_TRACE(edge_cuts ? "the edge resets" : "the target resets");
    Run([edge_cuts]() -> asio::awaitable<void> {
      RawPair raw = co_await NewRawPair();
      Pair other = co_await ConnectedPair();
      // The splice's ends: the accepted side of each pair.
      std::shared_ptr<ByteStream> edge_end = edge_cuts ? raw.stream : other.server;
      std::shared_ptr<ByteStream> target_end = edge_cuts ? other.client : raw.stream;
      std::shared_ptr<ByteStream> survivor = other.client == target_end ? other.server : other.client;
      auto proxy = copse::tunnel::Proxy(edge_end, copse::tunnel::SourceOf(edge_end), target_end,
                                        copse::tunnel::SourceOf(target_end));
      auto side = [](int fd, std::shared_ptr<ByteStream> survivor) -> asio::awaitable<void> {
        EXPECT_EQ(::send(fd, "x", 1, 0), 1);
        uint8_t b[1];
        auto first = co_await survivor->ReadSome(b);  // "x" has crossed
        EXPECT_TRUE(first && *first == 1);
        ResetAndClose(fd);
        copse::Error end;
        EXPECT_EQ(co_await ReadAll(survivor, &end), "");
        EXPECT_TRUE(end.Is(ErrorKind::Refused)) << end.message();
      };
      auto [counts, done] = co_await copse::Join(std::move(proxy), side(raw.fd, survivor));
      EXPECT_EQ(counts.first + counts.second, 1);
    });
  }
}

// Aborting one end of a live splice (the tunnel closing, the agent stopping)
// resets the other end's peer at once, while the splice is still blocked.
TEST_F(TunnelStreamTest, AbortingOneEndResetsTheOtherPeer) {
  Run([]() -> asio::awaitable<void> {
    Splice s = co_await NewSplice();
    auto proxy = RunProxy(s);
    auto side = [](Splice s) -> asio::awaitable<void> {
      co_await Write(s.tunnel.client, "half of it");
      uint8_t b[10];
      std::size_t got = 0;
      while (got < sizeof b) {
        auto n = co_await s.target.server->ReadSome(std::span(b).subspan(got));
        if (!n) break;
        got += *n;
      }
      EXPECT_EQ(got, sizeof b);
      s.tunnel.server->Abort();
      copse::Error end;
      EXPECT_EQ(co_await ReadAll(s.target.server, &end), "");
      EXPECT_TRUE(end.Is(ErrorKind::Refused)) << end.message();
      EXPECT_EQ(co_await ReadAll(s.tunnel.client, &end), "");
      EXPECT_TRUE(end.Is(ErrorKind::Refused)) << end.message();
    };
    auto [counts, done] = co_await copse::Join(std::move(proxy), side(s));
    EXPECT_EQ(counts.first, 10);
  });
}

}  // namespace
