// Threading of the stack. There is no thread of its own and no strand:
//  - Input runs the core on the caller's thread (the device's receive path),
//    a slice of packets per hold of the core lock, run to completion.
//  - Socket calls run the core on the socket's caller thread, in a Locked
//    section each, and wake waiting readers and writers by posting their
//    completions to the waiters' executors (WaitQueue), never inline.
//    Wake-ups the core makes (data arrived, room freed) are posted once the
//    section has released the lock: a reader woken per segment of a slice
//    of input would only queue on the lock the slice holds, and the post's
//    system call would lengthen the section for everyone. Two or more
//    wake-ups of one section go to the executor as one post, whose thread
//    resumes them one after the other (WakeOnExecutor).
//  - Whatever the core emits is queued under the lock and sent after it is
//    released, by the one thread that finds no send under way (the flusher),
//    so packets leave in the order the core made them, the output may call
//    back into this stack (two stacks back to back), and no caller waits
//    for another thread's send.
//  - One timer on the executor runs the core's timers; a section re-arms it
//    only when the core's next deadline moved earlier than what is armed by
//    more than kTimerSlackNs (one that moved later just fires early and
//    re-arms). Re-arming costs a system call and the cancelled wait's
//    completion, and pacing, the busiest of the timers, asks for a burst
//    per millisecond (kPacingInterval), which the slack does not upset.
//    Pacing is otherwise driven by the sections themselves: an ACK taken
//    in sends what the schedule allows on the input thread, so the timer
//    fires only when the ACKs pause.
// Lock order: timer_mu_, then mu_; then, from inside the core, a UDP
// socket's own lock. wake_mu_ is taken alone.
#include "copse/netstack/stack.hpp"

#include <limits>

#include <asio/post.hpp>

namespace copse::netstack {
namespace {

int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kNotArmed = std::numeric_limits<int64_t>::max();
// How late a deadline may be served rather than re-arm the timer for it.
constexpr int64_t kTimerSlackNs = 100'000;

}  // namespace

std::shared_ptr<Stack> Stack::Create(asio::any_io_executor ex, Core::Options opts) {
  return std::shared_ptr<Stack>(new Stack(std::move(ex), std::move(opts)));
}

Stack::Stack(asio::any_io_executor ex, Core::Options opts)
    : ex_(ex),
      local_(opts.local),
      output_(std::exchange(opts.output, [this](std::span<Packet> pkts) {
        // Under mu_: the core emits only inside a Locked section.
        for (auto& p : pkts) outbox_.push_back(std::move(p));
      })),
      core_(std::move(opts)),
      timer_(ex) {}

Stack::~Stack() {
  {
    std::lock_guard lk(mu_);
    core_.Close();
  }
  // Nobody else holds the stack, so nobody else is sending: the resets the
  // close made go out here.
  if (output_ && !outbox_.empty()) output_(std::span<Packet>(outbox_));
}

Stack::Locked::~Locked() {
  batch_.reset();  // the core's held output joins the outbox
  Stack& s = s_;
  const bool send = !s.outbox_.empty() && !s.flushing_;
  if (send) {
    s.flushing_ = true;
    std::swap(s.outbox_, s.sending_);
  }
  // Per thread, so taking the list costs no allocation once warm; emptied
  // before anything below can enter another section on this thread.
  thread_local WaitQueue::Woken woken;
  std::swap(woken, s.woken_);
  const std::optional<Time> next = s.closed() ? std::nullopt : s.core_.NextDeadline();
  lk_.unlock();
  if (woken.size() > 1) {
    s.WakeOnExecutor(woken);
  } else {
    WaitQueue::Complete(woken);
  }
  if (next && Nanos(*next) < s.armed_ns_.load(std::memory_order_acquire) - kTimerSlackNs) s.ArmTimer(*next);
  if (send) s.SendQueued();
}

void Stack::SendQueued() {
  for (;;) {
    if (output_) output_(std::span<Packet>(sending_));
    sending_.clear();  // what the output did not take is dropped
    std::lock_guard lk(mu_);
    if (outbox_.empty()) {
      flushing_ = false;
      return;
    }
    std::swap(outbox_, sending_);
  }
}

void Stack::WakeOnExecutor(WaitQueue::Woken& woken) {
  auto self = weak_from_this().lock();
  if (!self) return WaitQueue::Complete(woken);
  {
    std::lock_guard lk(wake_mu_);
    for (auto& w : woken) wake_pending_.push_back(std::move(w));
    woken.clear();
    if (wake_posted_) return;  // the one posted takes these too
    wake_posted_ = true;
  }
  asio::post(ex_, [self = std::move(self)] { self->RunWakes(); });
}

void Stack::RunWakes() {
  thread_local WaitQueue::Woken woken;
  {
    std::lock_guard lk(wake_mu_);
    std::swap(woken, wake_pending_);
    wake_posted_ = false;
  }
  for (std::size_t i = 0; i < woken.size(); ++i) std::exchange(woken[i], nullptr)->CompleteHere();
  woken.clear();
}

void Stack::Input(std::span<Packet> pkts) {
  for (std::size_t i = 0; i < pkts.size(); i += kInputSlice) {
    if (closed()) return;
    Locked section(*this);
    core_.Input(pkts.subspan(i, std::min(kInputSlice, pkts.size() - i)), Clock::now());
  }
}

void Stack::ArmTimer(Time at) {
  std::lock_guard tl(timer_mu_);
  if (closed() || (timer_at_ && *timer_at_ <= at)) return;
  timer_at_ = at;
  armed_ns_.store(Nanos(at), std::memory_order_release);
  const uint64_t seq = ++timer_seq_;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), seq](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer(seq);
  });
}

void Stack::OnTimer(uint64_t seq) {
  {
    std::lock_guard tl(timer_mu_);
    if (seq != timer_seq_) return;  // re-armed since: that expiry is the one
    timer_at_.reset();
    armed_ns_.store(kNotArmed, std::memory_order_release);
  }
  if (closed()) return;
  Locked section(*this);  // re-arms for the next deadline as it ends
  core_.OnTimers(Clock::now());
}

void Stack::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    Locked section(*this);
    core_.Close();
  }
  std::lock_guard tl(timer_mu_);
  timer_.cancel();
  timer_at_.reset();
  armed_ns_.store(kNotArmed, std::memory_order_release);
}

CoreStats Stack::Stats() {
  std::lock_guard lk(mu_);
  return core_.stats();
}

}  // namespace copse::netstack
