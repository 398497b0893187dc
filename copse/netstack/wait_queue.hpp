// Waiting for a condition guarded by a mutex, as an Asio async operation:
// readers of a socket queue wait here, the stack wakes them without polling.
//
// Usage, with `mu` the mutex guarding the condition:
//   for (;;) {
//     uint64_t gen;
//     { std::lock_guard lk(mu); if (ready()) ...; gen = q.generation(); }
//     auto ec = co_await q.Wait(mu, gen, deadline, asio::redirect_error(asio::use_awaitable, e));
//   }
// Wait completes at once when NotifyAll ran since `gen` was read (no lost
// wake-ups), with operation_aborted when its cancellation slot fires, and
// with timed_out when the deadline passes. Completions are posted to the
// waiting handler's executor, never run inline. NotifyInto leaves the posts
// to whoever holds the list, so a caller that wakes waiters from inside a
// long section of the mutex can post once it has released it: posting may
// wake a thread, and a thread woken into a held mutex only waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/steady_timer.hpp>

#include "copse/base/context.hpp"

namespace copse::netstack {

class WaitQueue {
 public:
  explicit WaitQueue(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  struct OpBase {
    virtual ~OpBase() = default;
    // Posts the waiter's completion to its executor.
    virtual void Complete(std::error_code ec) = 0;
    // Runs it at once when the calling thread runs that executor, else posts.
    virtual void CompleteHere() = 0;
    // Only for a wait with a deadline: most waits have none, and a
    // waiting reader holds its op for as long as its stream is quiet.
    std::unique_ptr<asio::steady_timer> timer;
  };
  // Waiters taken off their queue and not completed yet.
  using Woken = std::vector<std::shared_ptr<OpBase>>;

  // With or without the guarding mutex: completes every waiter in woken.
  static void Complete(Woken& woken) {
    for (auto& w : woken) w->Complete({});
    woken.clear();
  }

  // All below: call with the guarding mutex held.
  uint64_t generation() const { return gen_; }
  void NotifyAll() {
    Woken ws;
    NotifyInto(ws);
    Complete(ws);
  }
  // Like NotifyAll, but leaves the waiters in woken for Complete. A waiter
  // in woken is no longer cancelled nor timed out: it completes as woken.
  void NotifyInto(Woken& woken) {
    ++gen_;
    for (auto& w : waiters_) woken.push_back(std::move(w));
    waiters_.clear();
  }
  bool empty() const { return waiters_.empty(); }

  template <class Token>
  auto Wait(std::mutex& mu, uint64_t gen, std::optional<Time> deadline, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &mu, gen, deadline](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          // Recycled per thread: a reader that waits for every packet costs
          // no heap allocation once warm.
          auto op = std::allocate_shared<Op<H>>(asio::recycling_allocator<Op<H>>(), std::move(handler), ex_);
          std::lock_guard lk(mu);
          if (gen != gen_) return op->Complete({});
          waiters_.push_back(op);
          std::weak_ptr<OpBase> weak = op;
          auto slot = asio::get_associated_cancellation_slot(op->handler);
          if (slot.is_connected()) {
            slot.assign([this, &mu, weak](asio::cancellation_type) {
              if (auto o = weak.lock()) Finish(mu, o, asio::error::operation_aborted);
            });
          }
          if (deadline) {
            op->timer = std::make_unique<asio::steady_timer>(ex_, *deadline);
            op->timer->async_wait([this, &mu, weak](std::error_code ec) {
              if (ec) return;
              if (auto o = weak.lock()) Finish(mu, o, asio::error::timed_out);
            });
          }
        },
        token);
  }

 private:
  template <class H>
  struct Op final : OpBase {
    Op(H h, asio::any_io_executor fb)
        : handler(std::move(h)),
          fallback(std::move(fb)),
          work(asio::make_work_guard(asio::get_associated_executor(handler, fallback))) {}
    void Complete(std::error_code ec) override {
      if (timer) timer->cancel();
      auto ex = asio::get_associated_executor(handler, fallback);
      asio::post(ex, Invocation(ec));
    }
    void CompleteHere() override {
      if (timer) timer->cancel();
      auto ex = asio::get_associated_executor(handler, fallback);
      asio::dispatch(ex, Invocation({}));
    }
    auto Invocation(std::error_code ec) {
      return [h = std::move(handler), ec, w = std::move(work)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      };
    }
    H handler;
    asio::any_io_executor fallback;
    // Keeps the waiter's io_context running while it waits.
    asio::executor_work_guard<asio::associated_executor_t<H, asio::any_io_executor>> work;
  };

  // Completes op if it is still waiting; whoever takes it off the list
  // completes it, so it completes exactly once.
  void Finish(std::mutex& mu, const std::shared_ptr<OpBase>& op, std::error_code ec) {
    std::lock_guard lk(mu);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == op) {
        waiters_.erase(it);
        op->Complete(ec);
        return;
      }
    }
  }

  asio::any_io_executor ex_;
  uint64_t gen_ = 0;
  std::vector<std::shared_ptr<OpBase>> waiters_;
};

}  // namespace copse::netstack
