#include "copse/base/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "copse/base/log.hpp"

namespace copse {

struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for a job
  std::size_t max_threads;
  std::chrono::milliseconds idle_exit;
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle_exit = idle_exit;
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void ThreadPool::Submit(std::function<void()> job) {
  auto s = state_;
  std::unique_lock lock(s->mu);
  s->jobs.push_back(std::move(job));
  // Each idle thread takes one job; start another when they are all spoken for.
  if (s->jobs.size() > s->idle && s->threads < s->max_threads) {
    s->threads++;
    auto worker = [s] {
      std::unique_lock lock(s->mu);
      for (;;) {
        while (s->jobs.empty()) {
          s->idle++;
          bool woke = s->cv.wait_for(lock, s->idle_exit, [&] { return !s->jobs.empty(); });
          s->idle--;
          if (!woke) {
            s->threads--;
            return;
          }
        }
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          Logf("blocking pool: unexpected exception: {}", e.what());
        } catch (...) {
          Logf("blocking pool: unexpected exception: unknown");
        }
        job = nullptr;  // release what it holds before waiting again
        lock.lock();
      }
    };
    try {
      std::thread(std::move(worker)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the existing ones will get to the job; with
      // none at all, run it here rather than lose it.
      s->threads--;
      if (s->threads == 0) {
        auto job = std::move(s->jobs.back());
        s->jobs.pop_back();
        lock.unlock();
        job();
      }
    }
  } else {
    s->cv.notify_one();
  }
}

ThreadPool& BlockingPool() {
  static auto* p = new ThreadPool(kBlockingThreadsMax, std::chrono::seconds(30));
  return *p;
}

}  // namespace copse
