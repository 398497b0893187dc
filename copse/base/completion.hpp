// A one-shot completion for custom asynchronous operations.
//
// An operation started with asio::async_initiate hands its handler to
// MakeCompletion; any thread may then call Complete, and only the first call
// counts. The handler runs on its own associated executor, never inline on
// the completing thread, and the io_context is kept busy until it has run.
// OnCancel (called at most once, on the initiating thread, right after
// MakeCompletion) wires the handler's cancellation slot (per-operation
// cancellation, as used by awaitable operators) to a quick, non-blocking
// function that is expected to end the operation.
//
// Writing an initiation (the lambda given to async_initiate with
// use_awaitable): once anything in it can complete the operation, the
// awaiting coroutine may resume on another thread and destroy the lambda,
// its captures, and the coroutine's own locals, while the lambda is still
// running. So copy what it needs into locals first, touch no frame variable
// after that point, and keep registrations in SharedRegistration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "copse/base/context.hpp"

namespace copse {

// Counts a post into an event loop from a thread outside every Runtime's
// pool (the blocking and name-lookup pools complete operations so) while
// it runs; a Runtime being destroyed waits until none is counted. Asio
// wakes a loop thread after releasing the loop's lock, so the poster can
// still be inside the loop's condition variable when the handler it queued
// has run and the loop's owner has gone on to destroy the loop.
class OutsidePost {
 public:
  OutsidePost();
  ~OutsidePost();
  OutsidePost(const OutsidePost&) = delete;
  OutsidePost& operator=(const OutsidePost&) = delete;

 private:
  bool counted_;
};

template <class T>
class Completion {
 public:
  // Returns false when the operation had already completed.
  bool Complete(T value) { return Finish(std::move(value), false); }
  // As Complete, but the handler may run inside this call when this thread
  // already runs its executor. Only for a completion that arrives from an
  // asynchronous event (never in the initiation, so no recursion).
  bool CompleteFromEvent(T value) { return Finish(std::move(value), true); }

 private:
  bool Finish(T value, bool may_inline) {
    OutsidePost outside;  // first: still counted while fn, and what it holds, goes
    std::function<void(T, bool)> fn;
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      done_ = true;
      fn = std::move(invoke_);
    }
    fn(std::move(value), may_inline);
    return true;
  }

 public:
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  void OnCancel(std::function<void()> fn) {
    if (!slot_.is_connected()) return;
    slot_.assign([fn = std::move(fn)](asio::cancellation_type t) {
      if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                asio::cancellation_type::total)) != asio::cancellation_type::none) {
        fn();
      }
    });
  }

  template <class U, class Handler>
  friend std::shared_ptr<Completion<U>> MakeCompletion(Handler&& handler);

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::function<void(T, bool)> invoke_;
  asio::cancellation_slot slot_;
};

template <class T, class Handler>
std::shared_ptr<Completion<T>> MakeCompletion(Handler&& handler) {
  using H = std::decay_t<Handler>;
  auto c = std::make_shared<Completion<T>>();
  c->slot_ = asio::get_associated_cancellation_slot(handler);
  auto h = std::make_shared<H>(std::forward<Handler>(handler));
  auto ex = asio::get_associated_executor(*h);
  auto work = std::make_shared<decltype(asio::make_work_guard(ex))>(asio::make_work_guard(ex));
  c->invoke_ = [h, work, slot = c->slot_](T value, bool may_inline) mutable {
    auto ex = asio::get_associated_executor(*h);
    auto run = [h, work, slot, v = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      H local = std::move(*h);
      work->reset();
      std::move(local)(std::move(v));
    };
    if (may_inline) {
      asio::dispatch(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  };
  return c;
}

// A context registration made inside an initiation and dropped by the
// resumed coroutine. The two can run at once on different threads (the
// operation may complete, and the coroutine resume elsewhere, before the
// initiation has returned), so the registration lives here, not in the
// coroutine frame: Set after Release drops the new registration at once.
class SharedRegistration {
 public:
  void Set(CancelRegistration r) {
    {
      std::lock_guard lock(mu_);
      if (!released_) {
        reg_ = std::move(r);
        return;
      }
    }
    r.Reset();  // outside the lock: Reset may wait for a running callback
  }
  void Release() {
    CancelRegistration r;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      r = std::move(reg_);
    }
    r.Reset();
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  CancelRegistration reg_;
};

}  // namespace copse
