// Awaits a race of Asio's awaitable operators (`a || b`) on a strand of its
// own. In Asio 1.22 the parallel group behind `||` registers its
// cancellation handler only after it has started the operations; on a pool
// of several threads their ends must not run on other threads meanwhile, or
// the slot is cleared and freed while it is being written. On a strand every
// end runs after the start has returned.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace copse {

template <class T>
asio::awaitable<T> OnOwnStrand(asio::awaitable<T> race) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(asio::make_strand(ex), std::move(race), asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(race), asio::use_awaitable);
  }
}

}  // namespace copse
