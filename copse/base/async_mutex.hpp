// A mutex that a coroutine waits for without blocking its thread, for state
// that stays locked across an await (a name lookup, a socket being opened).
//
//   auto lock = co_await mu.Lock();   // one co_await per statement
//   ...                               // unlocked when `lock` goes out of scope
//
// Waiters are woken one at a time; safe from any thread. Not recursive.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace copse {

class AsyncMutex {
 public:
  // Holds the mutex from Lock until it is destroyed or Unlock is called.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (mu_) std::exchange(mu_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> Lock() {
    // The channel holds one token while the mutex is held; a second sender
    // waits until unlock takes the token out.
    co_await ch_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() { ch_.try_receive([](asio::error_code, bool) {}); }

  asio::experimental::concurrent_channel<void(asio::error_code, bool)> ch_;
};

}  // namespace copse
