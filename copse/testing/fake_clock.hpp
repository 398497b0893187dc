// A clock that moves only when told to, with timers on its time.
//
// Protocol cores take time as an argument; tests drive them with Now() and
// Advance() instead of sleeping. Timers set with After() run inside
// Advance(), in deadline order (ties in the order they were set), each with
// Now() at its own deadline; a timer set by a running timer for a moment
// within the same advance runs in that advance. Not thread-safe: one test
// thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "copse/base/context.hpp"

namespace copse::testing {

class FakeClock {
 public:
  using TimerId = uint64_t;

  // Starts at an arbitrary fixed moment well away from the epoch, so code
  // that subtracts durations from Now() stays in range.
  FakeClock() : now_(Time(std::chrono::hours(24 * 365))) {}
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() const { return now_; }

  void Advance(Duration d) {
    Time end = now_ + d;
    for (;;) {
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > end) break;
      now_ = std::max(now_, it->first.first);
      auto fn = std::move(it->second);
      timers_.erase(it);
      fn();
    }
    now_ = end;
  }

  // Runs fn once, d from now.
  TimerId After(Duration d, std::function<void()> fn) { return At(now_ + d, std::move(fn)); }
  TimerId At(Time t, std::function<void()> fn) {
    TimerId id = next_id_++;
    timers_.emplace(std::pair{t, id}, std::move(fn));
    return id;
  }
  // True when the timer was still pending.
  bool Cancel(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::size_t Pending() const { return timers_.size(); }

 private:
  Time now_;
  TimerId next_id_ = 1;
  std::map<std::pair<Time, TimerId>, std::function<void()>> timers_;
};

}  // namespace copse::testing
