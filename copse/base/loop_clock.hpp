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

// A periodic tick on a loop's clock. A loop that fell behind keeps one
// pending tick and drops the ones it missed: after a late round the next
// tick is the first one of the period's grid past the time it was taken.
class Ticker {
 public:
  Ticker(Time start, Duration period) : next_(start + period), period_(period) {}

  Time next() const { return next_; }
  // Whether a tick is due at now; when one is, it is taken.
  bool Take(Time now) {
    if (next_ > now) return false;
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }

 private:
  Time next_;
  Duration period_;
};

}  // namespace copse
