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
  std::map<std::string, std::atomic<uint64_t>> byRelay;
};

AuthCounts& authCounts() {
  static AuthCounts counts;
  return counts;
}

}  // namespace

std::atomic<uint64_t>& authFailureCount(const std::string& relayId) {
  auto& c = authCounts();
  std::lock_guard lk(c.mu);
  return c.byRelay[relayId];
}

std::vector<std::pair<std::string, uint64_t>> authFailureCounts() {
  auto& c = authCounts();
  std::lock_guard lk(c.mu);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [id, n] : c.byRelay) out.emplace_back(id, n.load(std::memory_order_relaxed));
  return out;
}

AuthFailures::AuthFailures(const std::string& relayId, std::string listen, copse::LoopClock clock,
                           asio::any_io_executor ex)
    : listen_(std::move(listen)), clock_(std::move(clock)), ex_(std::move(ex)), total_(authFailureCount(relayId)) {}

asio::awaitable<void> AuthFailures::Failed(copse::Context ctx) {
  total_.fetch_add(1, std::memory_order_relaxed);
  const copse::Time now = clock_.now();
  copse::Time slot;
  bool startMinute = false;
  {
    std::lock_guard lk(mu_);
    slot = std::max(now, next_);
    next_ = slot + kAuthFailureGap;
    inMinute_++;
    if (!minuteOpen_) startMinute = minuteOpen_ = true;
  }
  if (startMinute) copse::Spawn(ex_, logAfterMinute(shared_from_this(), ctx), "mail auth failures log");
  if (slot > now) (void)co_await clock_.sleep(ctx, slot - now);
}

// The relay's sessions may all be gone by the end of the minute: self keeps it.
asio::awaitable<void> AuthFailures::logAfterMinute(std::shared_ptr<AuthFailures> self, copse::Context ctx) {
  auto slept = co_await self->clock_.sleep(ctx, kAuthFailureLogEvery);
  int n = 0;
  {
    std::lock_guard lk(self->mu_);
    n = self->inMinute_;
    self->inMinute_ = 0;
    self->minuteOpen_ = false;
  }
  if (slept) copse::Logf("mail egress {}: {} failed logins in the last minute", self->listen_, n);
}

}  // namespace mailegress
