// The crypto pool with real threads: every item of every batch runs exactly
// once, whatever the batch size, also with several callers at once (a
// caller that finds the pool busy runs its batch alone) and with workers
// ending and starting again between batches.
#include "copse/wireguard/crypto_pool.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copse/testing/eventually.hpp"

namespace copse::wireguard {
namespace {

using namespace std::chrono_literals;

TEST(CryptoPool, EveryItemOnceAcrossBatchesAndCallers) {
  struct Case {
    std::size_t workers;
    std::chrono::milliseconds idle_exit;
  };
  // 1 ms: workers end between many of the batches, some as a batch comes.
  for (const Case tc : {Case{0, CryptoPool::kIdleExit}, Case{1, CryptoPool::kIdleExit},
                        Case{3, CryptoPool::kIdleExit}, Case{3, 1ms}}) {
    const std::size_t workers = tc.workers;
    CryptoPool pool(workers, tc.idle_exit);
    constexpr int kCallers = 3, kRounds = 300;
    constexpr std::size_t kPer = CryptoPool::kItemsPerThread;
    const std::vector<std::size_t> sizes = {0, 1, 17, 2 * kPer - 1, 2 * kPer, 2 * kPer + 1, 3 * kPer + 3, 500};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        std::vector<uint32_t> hits(500);
        for (int r = 0; r < kRounds; ++r) {
          const std::size_t n = sizes[(r + c) % sizes.size()];
          std::fill(hits.begin(), hits.end(), 0);
          auto work = [&hits](std::size_t i) { ++hits[i]; };
          pool.Run(n, work);
          // Run returns only once every item ran, so plain reads see them.
          for (std::size_t i = 0; i < hits.size(); ++i) {
            if (hits[i] != (i < n ? 1u : 0u)) ++wrong;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << workers << " workers, idle exit " << tc.idle_exit.count() << " ms";
  }
}

// Idle workers end; the next large batch has helpers again.
TEST(CryptoPool, IdleWorkersEndAndTheNextLargeBatchStartsThem) {
  CryptoPool pool(3, 20ms);
  const std::size_t n = 8 * CryptoPool::kItemsPerThread;
  for (int round = 0; round < 2; ++round) {
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    auto work = [&](std::size_t) {
      // Slow enough that the woken workers find items left to claim.
      std::this_thread::sleep_for(50us);
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
    };
    pool.Run(n, work);
    EXPECT_GT(ran_on.size(), 1u) << "round " << round << ": the batch ran on its caller alone";
    EXPECT_TRUE(copse::testing::Eventually([&] { return pool.threads() == 0; })) << pool.threads() << " workers left";
  }
}

}  // namespace
}  // namespace copse::wireguard
