// The one way to start a task: a coroutine run concurrently with its starter.
//
// An exception escaping the task is logged with the task's name ("task %s:
// unexpected exception: %s"), so no task dies silently. Tasks take their
// arguments by value and hold what they share by shared_ptr.
//
// GCC 12 pitfall: a capturing lambda passed by value as a temporary inside a
// co_await expression (to a coroutine or to asio::async_initiate) has its
// captures destroyed twice. Name the lambda and pass it with std::move.
#pragma once

#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace copse {

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name);

}  // namespace copse
