#include "copse/base/join.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/own_strand.hpp"
#include "copse/base/runtime.hpp"

namespace copse {
namespace {

using namespace std::chrono_literals;

// How a task gets to its end: at once on the joining thread, after hops
// to whichever pool thread is free, or after a short timer.
enum class Way { AtOnce, Hops, Timer };
constexpr Way kWays[] = {Way::AtOnce, Way::Hops, Way::Timer};

asio::awaitable<void> Travel(Way way) {
  auto ex = co_await asio::this_coro::executor;
  if (way == Way::Hops) {
    for (int i = 0; i < 3; i++) co_await asio::post(ex, asio::use_awaitable);
  } else if (way == Way::Timer) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<int> Number(Way way, int n, std::shared_ptr<std::atomic<int>> ended) {
  co_await Travel(way);
  ended->fetch_add(1);
  co_return n;
}

asio::awaitable<std::string> Text(Way way, std::string s, std::shared_ptr<std::atomic<int>> ended) {
  co_await Travel(way);
  ended->fetch_add(1);
  co_return s;
}

asio::awaitable<void> Nothing(Way way, std::shared_ptr<std::atomic<int>> ended) {
  co_await Travel(way);
  ended->fetch_add(1);
}

asio::awaitable<int> Failing(Way way, std::string why, std::shared_ptr<std::atomic<int>> ended) {
  co_await Travel(way);
  ended->fetch_add(1);
  throw std::runtime_error(why);
}

TEST(Join, GivesBothResultsOnlyOnceBothEnded) {
  Runtime rt(4);
  for (Way wa : kWays) {
    for (Way wb : kWays) {
      // Many rounds, so the two often end at the same moment on two threads.
      for (int round = 0; round < 200; round++) {
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto [n, s] = rt.BlockOn(Join(Number(wa, round, ended), Text(wb, "b" + std::to_string(round), ended)));
        ASSERT_EQ(ended->load(), 2) << int(wa) << "/" << int(wb);
        ASSERT_EQ(n, round);
        ASSERT_EQ(s, "b" + std::to_string(round));
      }
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto [none, n] = rt.BlockOn(Join(Nothing(wa, ended), Number(wb, 7, ended)));
      EXPECT_EQ(ended->load(), 2);
      EXPECT_EQ(n, 7);
      (void)none;
    }
  }
}

// Caught on the pool: an exception handed through a future to the test's
// thread is shared with code ThreadSanitizer cannot see into.
asio::awaitable<std::string> WhatJoinThrows(asio::awaitable<int> a, asio::awaitable<int> b) {
  try {
    (void)co_await Join(std::move(a), std::move(b));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(Join, RethrowsAfterBothEndedTheFirstTasksErrorFirst) {
  Runtime rt(4);
  struct Case {
    bool a_fails, b_fails;
    const char* want;
  };
  const Case cases[] = {{true, false, "a"}, {false, true, "b"}, {true, true, "a"}};
  for (const Case& c : cases) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    // The failing side ends first; the join still waits for the other.
    auto a = c.a_fails ? Failing(Way::AtOnce, "a", ended) : Number(Way::Timer, 1, ended);
    auto b = c.b_fails ? Failing(Way::AtOnce, "b", ended) : Number(Way::Timer, 2, ended);
    EXPECT_EQ(rt.BlockOn(WhatJoinThrows(std::move(a), std::move(b))), c.want);
    EXPECT_EQ(ended->load(), 2) << c.want;
  }
}

// a || b of Asio's awaitable operators, whose two ends often come at the
// same moment from two pool threads; on its own strand they never overlap
// the start (ThreadSanitizer sees the slot written on both threads without it).
TEST(OnOwnStrand, ARaceGivesTheFirstResultWhereverItsEndsRun) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4);
  for (Way wa : kWays) {
    for (Way wb : kWays) {
      for (int round = 0; round < 200; round++) {
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto r = rt.BlockOn(OnOwnStrand(Number(wa, round, ended) || Text(wb, "b", ended)));
        ASSERT_GE(ended->load(), 1);
        if (r.index() == 0) {
          ASSERT_EQ(std::get<0>(r), round);
        } else {
          ASSERT_EQ(std::get<1>(r), "b");
        }
      }
      auto ended = std::make_shared<std::atomic<int>>(0);
      rt.BlockOn(OnOwnStrand(Nothing(wa, ended) || Nothing(wb, ended)));
      EXPECT_GE(ended->load(), 1);
    }
  }
}

}  // namespace
}  // namespace copse
