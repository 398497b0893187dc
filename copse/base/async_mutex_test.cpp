#include "copse/base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <asio/steady_timer.hpp>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"

namespace copse {
namespace {

using namespace std::chrono_literals;

// Many tasks on a pool each hold the lock across an await: no two are ever
// inside at once, and every one gets in (a guard that is moved or unlocked
// early lets go exactly once).
TEST(AsyncMutex, ExcludesAcrossAwaitsAndReleasesOnce) {
  Runtime rt(4);
  auto ex = rt.executor();
  AsyncMutex mu(ex);
  std::atomic<int> inside{0}, most{0}, done{0};
  constexpr int kTasks = 40;
  auto task = [&](int i) -> asio::awaitable<void> {
    auto lock = co_await mu.Lock();
    AsyncMutex::Guard held = std::move(lock);  // the moved-from guard must not unlock
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    --inside;
    if (i % 2) held.Unlock();  // early release; the destructor then does nothing
    ++done;
  };
  rt.BlockOn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kTasks; i++) Spawn(ex, task(i), "locker");
    // The last one in finds the lock free once all before it let go.
    for (;;) {
      auto lock = co_await mu.Lock();
      if (done == kTasks) break;
      lock.Unlock();
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace copse
