// The process's event loop: one asio::io_context run by a pool of threads.
//
// Every task runs on it (started with Spawn). The Runtime most recently
// constructed and still alive is the process's current one; operations that
// need an event loop but are not coroutines (ListenTCP, ListenUDP) use it.
//
// Its threads live as long as it does, except that RenewCurrentThreads
// (for quiet moments) replaces them all with fresh ones: what a thread's
// allocator cache and thread-locals hold goes back with the old thread.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace copse {

// The number of CPUs this process may run on.
unsigned UsableCores();

class Runtime {
 public:
  // threads == 0: one per usable core, at least 2.
  explicit Runtime(unsigned threads = 0);
  // Stops the loop and joins its threads; tasks still running are dropped.
  // Destroy what uses the loop (sockets, HTTP clients) before it, and never
  // destroy it from one of its own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  unsigned threads() const { return thread_count_; }

  // Runs a coroutine on the pool and waits for its result on this (non-pool)
  // thread; rethrows its exception. For main and tests.
  template <class T>
  T BlockOn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the loop without waiting; safe from any thread, even a pool thread.
  void Stop();

  // The current runtime, or null when there is none.
  static Runtime* Current();

  // Ends every thread of the current runtime once it is between handlers
  // and starts as many fresh ones; handlers due meanwhile wait (about a
  // millisecond). glibc keeps up to seven freed blocks of each small size
  // for every thread, outside what malloc_trim can give back: on threads
  // that served a burst they pin pages of the memory the burst freed, until
  // the thread ends. For quiet moments; never from a thread of the loop,
  // nor while the runtime is destroyed from one of its own threads.
  static void RenewCurrentThreads();

 private:
  void StartThreads();
  void RunThread();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  unsigned thread_count_ = 0;
  std::vector<std::thread> threads_;  // renew_mu (runtime.cpp) once constructed
  std::atomic<bool> stopping_{false};  // Stop or the destructor was called
  Runtime* previous_ = nullptr;
};

// The executor of the current runtime. Precondition: a Runtime exists.
asio::any_io_executor DefaultExecutor();

}  // namespace copse
