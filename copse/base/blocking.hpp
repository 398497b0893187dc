// Blocking calls off the event loop.
//
// RunBlocking runs a blocking call (a libcurl easy transfer, libssh, a child
// process, a file) on a separate thread pool and resumes the caller on its
// own executor. The pool grows on demand (up to kBlockingThreadsMax threads)
// and idle threads exit, so one slow call never holds up another.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/completion.hpp"
#include "copse/base/context.hpp"
#include "copse/base/result.hpp"

namespace copse {

inline constexpr std::size_t kBlockingThreadsMax = 1024;

// A growable pool of plain threads. Submit never blocks and never fails.
class ThreadPool {
 public:
  ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_exit);
  void Submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

ThreadPool& BlockingPool();

namespace detail {
template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};
}  // namespace detail

// co_await RunBlocking(fn): fn() on the blocking pool; its result (or its
// exception) back on the caller's executor. Not cancellable: fn runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&](auto handler) {
        auto c = MakeCompletion<bool>(std::move(handler));
        BlockingPool().Submit([c, out, fn = std::move(fn)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out->value.emplace(fn());
            }
          } catch (...) {
            out->error = std::current_exception();
          }
          c->Complete(true);
        });
      },
      asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace copse
