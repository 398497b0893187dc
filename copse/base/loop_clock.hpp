// The clock of a loop that waits between rounds (tickers, retries, sweeps):
// what time it is, and a sleep that ends early when a context ends. Such
// loops take one, so that tests can run them on fake time
// (copse/testing/fake_time.hpp) instead of waiting real seconds.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace copse {

struct LoopClock {
  std::function<Time()> now;
  // Waits d, or less when ctx ends first (then ctx's error), like Sleep.
  std::function<asio::awaitable<Result<void>>(Context, Duration)> sleep;

  // The steady clock and Sleep.
  static LoopClock Real();
};

}  // namespace copse
