// Fake time for loops that run as coroutines on a pool (a LoopClock): the
// time moves only with Advance, and a sleep ends once the fake time has
// reached its end (or its context ends). Safe from any thread.
//
//   FakeTime t;
//   agent->SetTimers({..., .clock = t.Clock()});
//   t.Advance(20s);               // wakes the sleeps that end by then
//   ASSERT_TRUE(t.WaitIdle(2));   // two loops are asleep again, past now
//
// A sleeping loop notices the new time within about a millisecond of real
// time; WaitIdle is how a test knows that the loops have caught up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "copse/base/loop_clock.hpp"

namespace copse::testing {

class FakeTime {
 public:
  FakeTime() : state_(std::make_shared<State>()) {}

  Time Now() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }
  void Advance(Duration d) {
    std::lock_guard lock(state_->mu);
    state_->now += d;
  }
  // True once at least n sleeps wait for a moment after now; false when that
  // did not come about within limit (real time).
  bool WaitIdle(std::size_t n, Duration limit = std::chrono::seconds(20)) const;
  // How many sleeps are under way (to see that a loop has ended).
  std::size_t Sleeping() const {
    std::lock_guard lock(state_->mu);
    return state_->sleeping.size();
  }

  LoopClock Clock() const;

 private:
  struct State {
    mutable std::mutex mu;
    Time now = Time(std::chrono::hours(24 * 365));  // well away from the epoch
    uint64_t next_id = 0;
    std::map<uint64_t, Time> sleeping;  // id -> the fake moment it wakes at
  };
  static asio::awaitable<Result<void>> FakeSleep(std::shared_ptr<State> s, Context ctx, Duration d);

  std::shared_ptr<State> state_;
};

}  // namespace copse::testing
