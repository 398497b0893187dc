#include "copse/netstack/stack.hpp"

#include <asio/post.hpp>

namespace copse::netstack {

std::shared_ptr<Stack> Stack::Create(asio::any_io_executor ex, Core::Options opts) {
  return std::shared_ptr<Stack>(new Stack(std::move(ex), std::move(opts)));
}

Stack::Stack(asio::any_io_executor ex, Core::Options opts)
    : strand_(asio::make_strand(ex)),
      local_(opts.local),
      core_(std::move(opts)),
      timer_(strand_) {}

Stack::~Stack() {
  std::lock_guard lk(mu_);
  core_.Close();
}

void Stack::Input(std::span<Packet> pkts) {
  if (closed()) return;
  {
    std::lock_guard lk(inbox_mu_);
    for (auto& p : pkts) {
      if (!p) continue;
      if (inbox_.size() >= kInboxMax) {
        inbox_dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      inbox_.push_back(std::move(p));
    }
  }
  if (!drain_posted_.exchange(true, std::memory_order_acq_rel)) {
    asio::post(strand_, [self = shared_from_this()] { self->Drain(); });
  }
}

void Stack::Drain() {
  drain_posted_.store(false, std::memory_order_release);
  {
    std::lock_guard lk(inbox_mu_);
    std::swap(inbox_, draining_);
  }
  if (draining_.empty()) return;
  // In slices, so sockets on other threads never wait long for the lock.
  constexpr std::size_t kSlice = 128;
  std::span<Packet> all(draining_);
  for (std::size_t i = 0; i < all.size(); i += kSlice) {
    std::lock_guard lk(mu_);
    core_.Input(all.subspan(i, std::min(kSlice, all.size() - i)), Clock::now());
  }
  draining_.clear();
  Rearm();
}

void Stack::Kick() {
  if (closed()) return;
  if (!kick_posted_.exchange(true, std::memory_order_acq_rel)) {
    asio::post(strand_, [self = shared_from_this()] {
      self->kick_posted_.store(false, std::memory_order_release);
      self->Rearm();
    });
  }
}

void Stack::Rearm() {
  std::optional<Time> next;
  if (!closed()) {
    std::lock_guard lk(mu_);
    next = core_.NextDeadline();
  }
  if (next == armed_) return;
  armed_ = next;
  if (!next) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(*next);
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void Stack::OnTimer() {
  armed_.reset();
  if (closed()) return;
  {
    std::lock_guard lk(mu_);
    core_.OnTimers(Clock::now());
  }
  Rearm();
}

void Stack::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lk(mu_);
    core_.Close();
  }
  {
    std::lock_guard lk(inbox_mu_);
    inbox_.clear();
  }
  if (auto self = weak_from_this().lock()) {
    asio::post(strand_, [self] {
      self->armed_.reset();
      self->timer_.cancel();
    });
  }
}

CoreStats Stack::Stats() {
  std::lock_guard lk(mu_);
  return core_.stats();
}

}  // namespace copse::netstack
