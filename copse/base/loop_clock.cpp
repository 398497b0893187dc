#include "copse/base/loop_clock.hpp"

namespace copse {
namespace {

// Takes the context by value: the awaitable starts after the caller's
// argument is gone.
asio::awaitable<Result<void>> realSleep(Context ctx, Duration d) {
  auto r = co_await Sleep(ctx, d);
  co_return r;
}

}  // namespace

LoopClock LoopClock::Real() {
  return LoopClock{[] { return Clock::now(); }, [](Context ctx, Duration d) { return realSleep(std::move(ctx), d); }};
}

}  // namespace copse
