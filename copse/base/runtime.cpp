#include "copse/base/runtime.hpp"

#include <sched.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/detail/reactor.hpp>

#include "copse/base/completion.hpp"
#include "copse/base/log.hpp"

namespace copse {
namespace {

std::mutex current_mu;
Runtime* current = nullptr;
// Held by a renewal and by the destructor while they join the threads, so
// a runtime is never destroyed under a renewal.
std::mutex renew_mu;

thread_local bool on_pool_thread = false;
std::atomic<int> outside_posts{0};

// Asio's reactor keeps one record per open socket in a list that only ever
// grows (epoll_reactor's object_pool frees nothing until the loop ends).
// Records made during a burst of connections would stay scattered among
// the burst's freed memory and keep its pages from going back to the
// system; made here, at start, they sit together.
constexpr std::size_t kReactorRecordsReserved = 1024;

void ReserveReactorRecords(asio::io_context& io) {
#if defined(ASIO_HAS_EPOLL)
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(io);
  std::vector<asio::detail::epoll_reactor::per_descriptor_data> records(kReactorRecordsReserved);
  // Registering no descriptor fails (EBADF) after taking a record, which
  // the clean-up puts on the list of free ones.
  for (auto& r : records) reactor.register_descriptor(-1, r);
  for (auto& r : records) reactor.cleanup_descriptor_data(r);
#else
  (void)io;
#endif
}

}  // namespace

OutsidePost::OutsidePost() : counted_(!on_pool_thread) {
  if (counted_) outside_posts.fetch_add(1, std::memory_order_relaxed);
}

OutsidePost::~OutsidePost() {
  if (counted_) outside_posts.fetch_sub(1, std::memory_order_release);
}

unsigned UsableCores() {
  // The CPUs this process may run on (taskset, a container's cpuset), not
  // every CPU of the machine: idle extra threads cost wake-ups, not speed.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  ReserveReactorRecords(io_);
  thread_count_ = threads == 0 ? std::max(2u, UsableCores()) : threads;
  StartThreads();
  std::lock_guard lock(current_mu);
  previous_ = current;
  current = this;
}

void Runtime::StartThreads() {
  threads_.reserve(thread_count_);
  for (unsigned i = 0; i < thread_count_; i++) threads_.emplace_back([this] { RunThread(); });
}

void Runtime::RunThread() {
  on_pool_thread = true;
  // A handler that throws must not take a pool thread (and the process)
  // with it: log it and go on running.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      Logf("event loop: unexpected exception: {}", e.what());
    } catch (...) {
      Logf("event loop: unexpected exception: unknown");
    }
  }
}

void Runtime::RenewCurrentThreads() {
  assert(!on_pool_thread && "a loop thread cannot wait for itself to end");
  std::lock_guard renewing(renew_mu);
  Runtime* r = Current();
  if (r == nullptr || r->stopping_.load()) return;
  // The stopped loop keeps its handlers and its work; the fresh threads
  // take them up where the old ones left them.
  r->io_.stop();
  for (auto& t : r->threads_) t.join();
  r->threads_.clear();
  r->io_.restart();
  r->StartThreads();
  if (r->stopping_.load()) r->io_.stop();  // a Stop that came meanwhile holds
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(current_mu);
    if (current == this) current = previous_;
  }
  stopping_ = true;
  work_.reset();
  io_.stop();
  // Destroyed from one of its own threads, it cannot wait for a renewal
  // that would be waiting for this very thread.
  std::unique_lock renewing(renew_mu, std::defer_lock);
  if (!on_pool_thread) renewing.lock();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from one of its own tasks: cannot join itself
    } else {
      t.join();
    }
  }
  while (outside_posts.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Runtime::Stop() {
  stopping_ = true;
  io_.stop();
}

Runtime* Runtime::Current() {
  std::lock_guard lock(current_mu);
  return current;
}

asio::any_io_executor DefaultExecutor() {
  Runtime* r = Runtime::Current();
  if (r == nullptr) {
    std::fputs("copse: no Runtime exists for an operation that needs the event loop\n", stderr);
    std::abort();
  }
  return r->executor();
}

}  // namespace copse
