// Two tasks run at once; the caller resumes once both have ended.
//
// Join(a, b) starts b as a task of its own (through Spawn, on the caller's
// executor), runs a in the caller's coroutine, then waits for b on a
// one-shot Completion. The result of each sits in a small shared Outcome
// that its runner fills and the caller reads once both have ended.
//
// This stands in for `a && b` of Asio's awaitable operators. In Asio 1.22
// their parallel group registers its cancellation handler in the caller's
// slot only after it has started both operations; when both end at once on
// other threads of the pool, the caller resumes (clearing, then freeing,
// that slot) while the starting thread is still writing it.
//
// Neither task is cancelled when the other fails, and the join itself is
// not cancellable: end the tasks through what they wait on (their streams,
// their context). An exception from either is rethrown once both have
// ended (a's first). A void task gives std::monostate.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/completion.hpp"
#include "copse/base/spawn.hpp"

namespace copse {

template <class T>
using JoinValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace join_detail {

template <class T>
struct Outcome {
  std::mutex mu;
  bool ended = false;
  std::optional<JoinValue<T>> value;
  std::exception_ptr error;
  std::shared_ptr<Completion<bool>> waiter;  // the joining coroutine, once it waits
};

template <class T>
asio::awaitable<void> RunInto(std::shared_ptr<Outcome<T>> out, asio::awaitable<T> task) {
  std::optional<JoinValue<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::shared_ptr<Completion<bool>> waiter;
  {
    std::lock_guard lock(out->mu);
    out->value = std::move(value);
    out->error = error;
    out->ended = true;
    waiter = std::move(out->waiter);
  }
  if (waiter) waiter->Complete(true);
}

template <class T>
asio::awaitable<void> Ended(std::shared_ptr<Outcome<T>> out) {
  {
    std::lock_guard lock(out->mu);
    if (out->ended) co_return;
  }
  auto init = [out_ = out](auto handler) {
    auto out = out_;  // a local: once registered, the wait may end and free this lambda
    auto c = MakeCompletion<bool>(std::move(handler));
    {
      std::lock_guard lock(out->mu);
      if (!out->ended) {
        out->waiter = std::move(c);
        return;
      }
    }
    c->Complete(true);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable);
}

}  // namespace join_detail

template <class A, class B>
asio::awaitable<std::pair<JoinValue<A>, JoinValue<B>>> Join(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto first = std::make_shared<join_detail::Outcome<A>>();
  auto second = std::make_shared<join_detail::Outcome<B>>();
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, join_detail::RunInto(second, std::move(b)), "join");
  co_await join_detail::RunInto(first, std::move(a));
  co_await join_detail::Ended(second);
  if (first->error) std::rethrow_exception(first->error);
  if (second->error) std::rethrow_exception(second->error);
  co_return std::pair<JoinValue<A>, JoinValue<B>>{std::move(*first->value), std::move(*second->value)};
}

}  // namespace copse
