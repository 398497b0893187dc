// Waiting for a condition in a test: polls until it holds or a generous
// limit passes (tests must hold on a loaded 2-core machine; never assert on
// a fixed sleep).
#pragma once

#include <chrono>
#include <thread>

namespace copse::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{20};

template <class Cond>
bool Eventually(Cond cond, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace copse::testing
