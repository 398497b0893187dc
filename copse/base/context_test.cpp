#include "copse/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "copse/base/blocking.hpp"
#include "copse/base/runtime.hpp"
#include "copse/testing/eventually.hpp"

namespace copse {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_EQ(child.Err().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(grandchild.Err().message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_EQ(Context::Background().Err().message(), "");
}

TEST(Context, DeadlineEndsItAndItsChildrenWithTimeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  const auto with_cancel = Context::WithCancel(ctx);
  const Context& child = with_cancel.first;
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::Timeout);
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  // A later cancel does not change why it ended.
  cancel();
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::Timeout);

  // A child's deadline never extends its parent's.
  auto [short_ctx, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [long_ctx, c2] = Context::WithTimeout(short_ctx, 2h);
  EXPECT_EQ(long_ctx.Deadline(), short_ctx.Deadline());

  auto [past, c3] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err().kind(), ErrorKind::Timeout);
}

TEST(Context, OnDoneCallbacks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, reset = 0;
  auto r1 = ctx.OnDone([&] { kept++; });
  auto r2 = ctx.OnDone([&] { reset++; });
  r2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(reset, 0);

  // Already ended: runs at once, on this thread.
  int late = 0;
  auto r3 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);

  // Destroying the registration also removes the callback.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  int dropped = 0;
  { auto r = ctx2.OnDone([&] { dropped++; }); }
  cancel2();
  EXPECT_EQ(dropped, 0);
}

TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  reg.Reset();
  EXPECT_TRUE(finished.load());
  t.join();
}

TEST(Context, SleepAndWaitEndPromptlyWithTheContext) {
  Runtime rt(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  auto r = rt.BlockOn(Sleep(ctx, 1h));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, 30s);

  // Already ended: no wait at all.
  EXPECT_FALSE(rt.BlockOn(Sleep(ctx, 1h)).has_value());
  rt.BlockOn(ctx.Wait());

  // A plain sleep runs its time.
  auto t0 = Clock::now();
  EXPECT_TRUE(rt.BlockOn(Sleep(Context::Background(), 20ms)).has_value());
  EXPECT_GE(Clock::now() - t0, 20ms);

  // Wait with a deadline context.
  auto [tctx, tcancel] = Context::WithTimeout(Context::Background(), 30ms);
  rt.BlockOn(tctx.Wait());
  EXPECT_TRUE(tctx.Done());
}

asio::awaitable<int> RaceWaitAgainstTimer(Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  auto r = co_await (ctx.Wait() || t.async_wait(asio::use_awaitable));
  co_return static_cast<int>(r.index());
}

TEST(Context, WaitCanBeRacedAgainstATimer) {
  Runtime rt(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_EQ(rt.BlockOn(RaceWaitAgainstTimer(ctx)), 1);  // the timer wins; Wait is cancelled
  cancel();
  EXPECT_EQ(rt.BlockOn(RaceWaitAgainstTimer(ctx)), 0);
}

TEST(Blocking, SlowCallsDoNotHoldEachOtherUp) {
  Runtime rt(2);
  // Eight calls that each wait for all eight to have started: they only end
  // if they run at the same time.
  std::atomic<int> started{0};
  auto call = [&]() -> asio::awaitable<int> {
    co_return co_await RunBlocking([&] {
      started++;
      for (auto end = Clock::now() + 10s; started.load() < 8 && Clock::now() < end;) std::this_thread::sleep_for(1ms);
      return started.load();
    });
  };
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 8; i++) fs.push_back(asio::co_spawn(rt.io(), call(), asio::use_future));
  for (auto& f : fs) EXPECT_EQ(f.get(), 8);

  // Exceptions come back to the caller.
  auto thrower = []() -> asio::awaitable<void> {
    co_await RunBlocking([] { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(rt.BlockOn(thrower()), std::runtime_error);
}

}  // namespace
}  // namespace copse
