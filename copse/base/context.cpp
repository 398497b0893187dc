#include "copse/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/completion.hpp"

namespace copse {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;  // signals the end of a running callback
  bool done = false;
  Error err;
  std::optional<Time> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;  // the callback being run now by the canceller, 0 if none
  std::thread::id running_thread;
  CancelRegistration parent_reg;  // this child's callback in its parent
  uint64_t timer_key = 0;         // its entry in the deadline thread, 0 if none

  void Cancel(Error e);
};

struct CancelRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so a
// deadline needs no io_context.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static DeadlineThread* t = new DeadlineThread;  // never destroyed: contexts may outlive statics
    return *t;
  }

  uint64_t Add(Time at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    uint64_t key = next_key_++;
    entries_.emplace(Key{at, key}, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return key;
  }

  void Remove(Time at, uint64_t key) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, key});
  }

 private:
  using Key = std::pair<Time, uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      if (Time at = it->first.first; at > Clock::now()) {
        cv_.wait_until(lock, at);  // by value: the entry may go while we wait
        continue;
      }
      auto s = it->second.lock();
      entries_.erase(it);
      lock.unlock();
      if (s) s->Cancel(Error("context deadline exceeded", ErrorKind::Timeout));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_key_ = 1;
  bool started_ = false;
};

}  // namespace

void Context::State::Cancel(Error e) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  err = std::move(e);
  // Callbacks run one at a time so Reset can tell a pending one (removed) from
  // the running one (waited for).
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    auto fn = std::move(it->second);
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  CancelRegistration reg = std::move(parent_reg);
  uint64_t key = std::exchange(timer_key, 0);
  std::optional<Time> at = deadline;
  lock.unlock();
  reg.Reset();
  if (key != 0) DeadlineThread::Get().Remove(*at, key);
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : impl_(std::move(o.impl_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto s = impl->state.lock();
  if (!s) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(impl->id) > 0) return;
  // Running now on another thread: wait, so it never outlives what it guards.
  if (s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->running_id != impl->id; });
  }
}

Context Context::Background() {
  static auto* s = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*s);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  std::weak_ptr<State> weak = s;
  Context child(s);
  auto parent_state = parent.state_;
  CancelRegistration reg = parent.OnDone([weak, parent_state] {
    if (auto c = weak.lock()) {
      Error e;
      {
        std::lock_guard lock(parent_state->mu);
        e = parent_state->err;
      }
      c->Cancel(std::move(e));
    }
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done) s->parent_reg = std::move(reg);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Error("context canceled", ErrorKind::Cancelled));
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Time deadline) {
  auto [child, cancel] = WithCancel(parent);
  auto& s = child.state_;
  {
    std::unique_lock lock(s->mu);
    if (s->done || (s->deadline && *s->deadline <= deadline)) return {std::move(child), std::move(cancel)};
    s->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    s->Cancel(Error("context deadline exceeded", ErrorKind::Timeout));
    return {std::move(child), std::move(cancel)};
  }
  uint64_t key = DeadlineThread::Get().Add(deadline, s);
  bool remove = false;
  {
    std::lock_guard lock(s->mu);
    if (s->done) {
      remove = true;
    } else {
      s->timer_key = key;
    }
  }
  if (remove) DeadlineThread::Get().Remove(deadline, key);
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->done ? state_->err : Error();
}

std::optional<Time> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<CancelRegistration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

asio::awaitable<void> Context::Wait() const {
  if (Done()) co_return;
  Context self = *this;
  auto reg = std::make_shared<SharedRegistration>();
  auto init = [self_ = self, reg_ = reg](auto handler) {
    // Locals, not the captures: once the operation can complete, the
    // coroutine may resume on another thread and destroy this lambda.
    Context self = self_;
    auto reg = reg_;
    auto c = MakeCompletion<bool>(std::move(handler));
    std::weak_ptr<Completion<bool>> weak = c;
    c->OnCancel([weak] {
      if (auto c = weak.lock()) c->Complete(false);
    });
    reg->Set(self.OnDone([c] { c->Complete(true); }));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable);
  reg->Release();
}

asio::awaitable<Result<void>> Sleep(const Context& ctx_ref, Duration d) {
  Context ctx = ctx_ref;  // a copy: the caller's may not outlive the first suspension
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_after(d);
  auto reg = std::make_shared<SharedRegistration>();
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto init = [timer_ = timer, reg_ = reg, ctx_ = ctx](auto handler) {
    // Locals, not the captures: once the operation can complete, the
    // coroutine may resume on another thread and destroy this lambda.
    auto timer = timer_;
    auto reg = reg_;
    Context ctx = ctx_;
    timer->async_wait(std::move(handler));
    // After the wait has started, so a cancel that comes at once still finds it.
    reg->Set(ctx.OnDone([timer] { timer->cancel(); }));
  };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(init), token);
  reg->Release();
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail("sleep cancelled", ErrorKind::Cancelled);
  co_return Result<void>{};
}

}  // namespace copse
