#include "copse/base/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "copse/base/completion.hpp"

namespace copse {
namespace {

// The default pool follows the CPUs the process may use, with a floor of 2.
TEST(Runtime, DefaultPoolHasOneThreadPerUsableCore) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  struct Case {
    std::size_t allowed;
    unsigned threads;
  };
  for (const Case& tc : {Case{1, 2}, Case{3, 3}}) {
    if (cpus.size() < tc.allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < tc.allowed; i++) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(UsableCores(), tc.allowed);
    {
      Runtime rt;
      EXPECT_EQ(rt.threads(), tc.threads) << tc.allowed << " CPUs allowed";
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  }
}

// An operation that a thread outside the pool completes (as the blocking
// and name-lookup pools do).
asio::awaitable<int> CompletedOutside(std::shared_ptr<std::thread> outside) {
  auto init = [outside_ = outside](auto handler) {
    auto outside = outside_;
    auto c = MakeCompletion<int>(std::move(handler));
    *outside = std::thread([c] { c->Complete(7); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(init), asio::use_awaitable);
}

// The loop is destroyed as soon as the result is in, while the completing
// thread may still be waking the loop's threads.
TEST(Runtime, DestroyedRightAfterAThreadOutsideCompletedAnOperation) {
  for (int round = 0; round < 50; round++) {
    auto outside = std::make_shared<std::thread>();
    {
      Runtime rt(4);  // threads to spare: some wait idle for the outside thread to wake them
      ASSERT_EQ(rt.BlockOn(CompletedOutside(outside)), 7);
    }
    outside->join();
  }
}

// The reactor's per-socket records for a burst of sockets were made when
// the loop started: opening the sockets allocates none on the heap.
TEST(Runtime, SocketsOpenedInABurstTakeReactorRecordsMadeAtStart) {
  Runtime rt(2);
  std::vector<asio::ip::udp::socket> sockets;
  sockets.reserve(500);
  const std::size_t before = ::mallinfo2().uordblks;
  for (int i = 0; i < 500; i++) sockets.emplace_back(rt.io(), asio::ip::udp::v4());
  const std::size_t after = ::mallinfo2().uordblks;
  EXPECT_LT(after - before, 500 * sizeof(void*)) << "bytes taken from the heap for 500 sockets";
  sockets.clear();
}

thread_local int marked = 0;  // set by handlers of the test, on whichever thread runs them

// Runs n handlers on the loop and returns how many found their thread marked.
int RunMarking(Runtime& rt, int n) {
  std::atomic<int> found{0}, left{n};
  std::promise<void> done;
  for (int i = 0; i < n; i++) {
    asio::post(rt.io(), [&] {
      if (marked != 0) found++;
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().wait();
  return found.load();
}

// Marks every thread of the loop: each handler waits for all the others,
// so they run on as many threads as there are.
void MarkEveryThread(Runtime& rt) {
  const unsigned n = rt.threads();
  std::latch all(n);
  std::atomic<unsigned> left{n};
  std::promise<void> done;
  for (unsigned i = 0; i < n; i++) {
    asio::post(rt.io(), [&] {
      marked = 1;
      all.arrive_and_wait();
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().wait();
}

// After a renewal no handler runs on a thread that ran one before, and what
// was pending (a timer armed before) still completes.
TEST(Runtime, RenewedThreadsAreFreshAndPendingWorkGoesOn) {
  Runtime rt(3);
  MarkEveryThread(rt);
  EXPECT_EQ(RunMarking(rt, 200), 200) << "the marks stay on the threads until they end";

  asio::steady_timer timer(rt.io(), std::chrono::milliseconds(100));
  std::promise<int> fired;
  timer.async_wait([&](const asio::error_code&) { fired.set_value(marked); });
  Runtime::RenewCurrentThreads();
  EXPECT_EQ(rt.threads(), 3u);
  EXPECT_EQ(RunMarking(rt, 200), 0) << "handlers ran on threads from before the renewal";
  EXPECT_EQ(fired.get_future().get(), 0);
}

}  // namespace
}  // namespace copse
