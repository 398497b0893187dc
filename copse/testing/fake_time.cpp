#include "copse/testing/fake_time.hpp"

#include <thread>

namespace copse::testing {

using namespace std::chrono_literals;

bool FakeTime::WaitIdle(std::size_t n, Duration limit) const {
  auto idle = [&] {
    std::lock_guard lock(state_->mu);
    std::size_t waiting = 0;
    for (const auto& [id, until] : state_->sleeping) waiting += until > state_->now;
    return waiting >= n;
  };
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (idle()) return true;
  }
  return idle();
}

LoopClock FakeTime::Clock() const {
  auto s = state_;
  return LoopClock{[s] {
                     std::lock_guard lock(s->mu);
                     return s->now;
                   },
                   [s](Context ctx, Duration d) { return FakeSleep(s, std::move(ctx), d); }};
}

asio::awaitable<Result<void>> FakeTime::FakeSleep(std::shared_ptr<State> s, Context ctx, Duration d) {
  uint64_t id;
  {
    std::lock_guard lock(s->mu);
    id = s->next_id++;
    s->sleeping[id] = s->now + d;
  }
  Result<void> outcome;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->now >= s->sleeping[id]) break;
    }
    // A short real wait between looks at the fake time; it ends with ctx.
    auto r = co_await Sleep(ctx, 1ms);
    if (!r) {
      outcome = Fail(r.error());
      break;
    }
  }
  std::lock_guard lock(s->mu);
  s->sleeping.erase(id);
  co_return outcome;
}

}  // namespace copse::testing
