#include "copse/net/bufio.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "copse/base/runtime.hpp"
#include "copse/testing/co_assert.hpp"

namespace copse {
namespace {

// A stream that hands out scripted chunks, one per read, then an error.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::deque<std::string> chunks, Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    reads++;
    if (chunks_.empty()) co_return Fail(end_);
    std::string& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const uint8_t>) override { co_return Result<void>{}; }
  Result<void> CloseWrite() override { return {}; }
  void Close() override {}
  void SetReadDeadline(std::optional<Time>) override {}
  void SetWriteDeadline(std::optional<Time>) override {}
  AddrPort LocalAddr() const override { return {}; }
  AddrPort RemoteAddr() const override { return {}; }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

Error Eof() { return Error("EOF", ErrorKind::Eof); }

class BufferedReaderTest : public ::testing::Test {
 protected:
  Runtime rt_{2};
};

TEST_F(BufferedReaderTest, LinesAcrossReadsThenTheRestRaw) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    auto s = std::make_shared<ScriptedStream>(std::deque<std::string>{"HEL", "LO {\"a\"", ":1}\nEHLO x\r\nDATA-after"}, Eof());
    BufferedReader r(s, 64);
    auto l1 = co_await r.ReadLine(100);
    CO_ASSERT_TRUE(l1.has_value());
    EXPECT_EQ(*l1, "HELLO {\"a\":1}\n");
    auto l2 = co_await r.ReadLine(100);
    CO_ASSERT_TRUE(l2.has_value());
    EXPECT_EQ(*l2, "EHLO x\r\n");
    // Bytes after the line stay for the raw reader.
    EXPECT_EQ(r.Buffered(), 10u);
    uint8_t b[64];
    auto n = co_await r.ReadSome(b);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "DATA-after");
    auto end = co_await r.ReadSome(b);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::Eof);
  }());
}

TEST_F(BufferedReaderTest, LineLimitAndEarlyEnd) {
  rt_.BlockOn([]() -> asio::awaitable<void> {
    struct Case {
      std::deque<std::string> chunks;
      std::size_t limit;
      std::string line;  // expected line, or empty for an error
      ErrorKind kind;
    };
    const Case cases[] = {
        {{"12345\n"}, 6, "12345\n", ErrorKind::Other},  // exactly at the limit
        {{"123456\n"}, 6, "", ErrorKind::Invalid},      // one past it
        {{"1234", "5678", "9\n"}, 6, "", ErrorKind::Invalid},
        {{"no newline"}, 100, "", ErrorKind::Eof},  // bytes came, then the end
        {{}, 100, "", ErrorKind::Eof},
    };
    for (const auto& c : cases) {
      // No SCOPED_TRACE here: a coroutine may resume on another thread.
      const std::string at = c.chunks.empty() ? "(none)" : c.chunks.front();
      auto s = std::make_shared<ScriptedStream>(c.chunks, Eof());
      BufferedReader r(s, 4096);
      auto l = co_await r.ReadLine(c.limit);
      if (!c.line.empty()) {
        EXPECT_EQ(l.value_or("(error)"), c.line) << at;
      } else if (l) {
        ADD_FAILURE() << at << ": got a line: " << *l;
      } else {
        EXPECT_EQ(l.error().kind(), c.kind) << at;
        if (c.kind == ErrorKind::Invalid) {
          EXPECT_EQ(l.error().message(), "line too long") << at;
        }
      }
    }
    // A long line over a small buffer is bounded by the limit, not the buffer.
    auto s = std::make_shared<ScriptedStream>(std::deque<std::string>{std::string(100, 'a') + "\n"}, Eof());
    BufferedReader small(s, 16);
    auto l = co_await small.ReadLine(1000);
    CO_ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->size(), 101u);
  }());
}

}  // namespace
}  // namespace copse
