// The bytes that messages being received hold, summed over every session of
// every relay, and their bound: many large messages at once must not take
// the agent's memory with them. Lock-free; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace mailegress {

// The bound of the process-wide budget.
inline constexpr int64_t kMessageBudget = int64_t{256} << 20;

class MessageBudget {
 public:
  explicit MessageBudget(int64_t limit) : limit_(limit) {}

  // Takes n bytes if they fit under the bound, all or nothing.
  bool Take(int64_t n) {
    int64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held + n > limit_.load(std::memory_order_relaxed)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Less than room left: a message let in now could not grow by one piece,
  // and its client would learn so only after sending all of it.
  bool Spent(int64_t room = 1) const {
    return held_.load(std::memory_order_relaxed) + room > limit_.load(std::memory_order_relaxed);
  }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // For tests, which lower the bound rather than send gigabytes.
  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> held_{0};
};

// The budget all sessions draw on (kMessageBudget).
MessageBudget& SharedMessageBudget();

}  // namespace mailegress
