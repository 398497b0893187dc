#include "copse/base/log.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/testing/log_capture.hpp"

namespace copse {
namespace {

using Captured = testing::LogCapture;

TEST(Log, PrefixIsLocalDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(LogPrefix(t), "2024/03/05 07:08:09 ");

  Captured cap;
  Logf("ready on {} ({}%)", "x", 5);
  ProcessLog()("second\n");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ready on x \(5%\))" "\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" second\n"));  // no doubled newline
}

// Texts from the network reach log lines (an edge's endpoint, an error
// answer); a line feed in them must not start a forged entry.
TEST(Log, ControlCharactersAreEscapedSoEachEntryIsOneLine) {
  Captured cap;
  Logf("peers: {}", "10.0.0.1:1: bad\n2024/01/01 00:00:00 forged\r\x1b[2J\x7f");
  LogLine("kestrel said 500: caf\xc3\xa9 \"as is\" \\ tab\there\n");
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{
                                R"(peers: 10.0.0.1:1: bad\n2024/01/01 00:00:00 forged\r\x1b[2J\x7f)",
                                "kestrel said 500: caf\xc3\xa9 \"as is\" \\ tab\\x09here"}));
  EXPECT_EQ(cap.Lines().size(), 2u);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  // Through a pipe, as standard error would be, to see interleaving at the
  // byte level rather than at the sink.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::string all;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
  });
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([i] {
      for (int j = 0; j < kLines; j++) Logf("thread {} line {} {}", i, j, std::string(200, 'a' + i));
    });
  }
  for (auto& t : ts) t.join();
  FlushLog();
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  std::regex line_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line \d+ ([a-z])\2{199})");
  int count = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    count++;
    pos = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Spawn, UnexpectedExceptionIsLoggedWithTheTaskName) {
  Captured cap;
  {
    Runtime rt(2);
    auto task = []() -> asio::awaitable<void> {
      throw std::runtime_error("disk on fire");
      co_return;
    };
    Spawn(rt.executor(), task(), "reporter");
    for (int i = 0; i < 10000 && cap.Lines().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cap.Messages().at(0), "task reporter: unexpected exception: disk on fire");
}

TEST(Runtime, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  Captured cap;
  Runtime rt(2);
  for (int i = 0; i < 4; i++) asio::post(rt.io(), [] { throw std::runtime_error("bad handler"); });
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(rt.BlockOn(answer()), 42);
  for (int i = 0; i < 10000 && cap.Lines().size() < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cap.Messages(), std::vector<std::string>(4, "event loop: unexpected exception: bad handler"));
}

}  // namespace
}  // namespace copse
