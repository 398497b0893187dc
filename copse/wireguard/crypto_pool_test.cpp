// The crypto pool with real threads: every item of every batch runs exactly
// once, whatever the batch size, also with several callers at once (a
// caller that finds the pool busy runs its batch alone).
#include "copse/wireguard/crypto_pool.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace copse::wireguard {
namespace {

TEST(CryptoPool, EveryItemOnceAcrossBatchesAndCallers) {
  for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    CryptoPool pool(workers);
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
    EXPECT_EQ(wrong.load(), 0) << workers << " workers";
  }
}

}  // namespace
}  // namespace copse::wireguard
