#include "mailegress/auth_failures.hpp"

#include <map>

#include "copse/base/log.hpp"
#include "copse/base/spawn.hpp"
#include "mailegress/stats.hpp"

namespace mailegress {

namespace {

struct AuthCounts {
  std::mutex mu;
  // std::map keeps its nodes in place: the references handed out stay valid.
  std::map<std::string, std::atomic<uint64_t>> by_relay;
};

AuthCounts& SharedAuthCounts() {
  static AuthCounts counts;
  return counts;
}

}  // namespace

std::atomic<uint64_t>& AuthFailureCount(const std::string& relay_id) {
  auto& c = SharedAuthCounts();
  std::lock_guard lk(c.mu);
  return c.by_relay[relay_id];
}

std::vector<std::pair<std::string, uint64_t>> AuthFailureCounts() {
  auto& c = SharedAuthCounts();
  std::lock_guard lk(c.mu);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [id, n] : c.by_relay) out.emplace_back(id, n.load(std::memory_order_relaxed));
  return out;
}

AuthFailures::AuthFailures(const std::string& relay_id, std::string listen, copse::LoopClock clock,
                           asio::any_io_executor ex)
    : listen_(std::move(listen)), clock_(std::move(clock)), ex_(std::move(ex)), total_(AuthFailureCount(relay_id)) {}

asio::awaitable<void> AuthFailures::Failed(copse::Context ctx) {
  total_.fetch_add(1, std::memory_order_relaxed);
  const copse::Time now = clock_.now();
  copse::Time slot;
  bool start_minute = false;
  {
    std::lock_guard lk(mu_);
    slot = std::max(now, next_);
    next_ = slot + kAuthFailureGap;
    in_minute_++;
    if (!minute_open_) start_minute = minute_open_ = true;
  }
  if (start_minute) copse::Spawn(ex_, LogAfterMinute(shared_from_this(), ctx), "mail auth failures log");
  if (slot > now) (void)co_await clock_.sleep(ctx, slot - now);
}

// The relay's sessions may all be gone by the end of the minute: self keeps it.
asio::awaitable<void> AuthFailures::LogAfterMinute(std::shared_ptr<AuthFailures> self, copse::Context ctx) {
  auto slept = co_await self->clock_.sleep(ctx, kAuthFailureLogEvery);
  int n = 0;
  {
    std::lock_guard lk(self->mu_);
    n = self->in_minute_;
    self->in_minute_ = 0;
    self->minute_open_ = false;
  }
  if (slept) copse::Logf("mail egress {}: {} failed logins in the last minute", self->listen_, n);
}

}  // namespace mailegress
