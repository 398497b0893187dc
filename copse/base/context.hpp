// The run context: a tree of cancellation signals with deadlines.
//
// A child ends when its parent ends, when its cancel function is called, or
// when its deadline passes. Cancel callbacks let a wait that knows nothing of
// contexts (a socket read, a curl transfer) be aborted promptly. Copies share
// one state; a Context is cheap to pass by value and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "copse/base/result.hpp"

namespace copse {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

class Context;
using CancelFunc = std::function<void()>;

// Unregisters its callback when destroyed (or on Reset), so a callback never
// runs after the wait it guards has finished.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);

  bool Done() const;
  // Why it ended: kind Cancelled ("context canceled") or Timeout
  // ("context deadline exceeded"); an empty Other error while it runs.
  Error Err() const;
  std::optional<Time> Deadline() const;

  // Runs fn once when the context ends, on the thread that ends it; at once
  // (on this thread) if it has already ended. fn must not block.
  [[nodiscard]] CancelRegistration OnDone(std::function<void()> fn) const;

  // Completes when the context ends, or when the wait itself is cancelled
  // (as the loser of `co_await (op() || ctx.Wait())`); check Done() to tell.
  asio::awaitable<void> Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits d, or less when ctx ends first (then the result is ctx.Err()).
asio::awaitable<Result<void>> Sleep(const Context& ctx, Duration d);

}  // namespace copse
