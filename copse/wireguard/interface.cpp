#include "copse/wireguard/interface.hpp"

#include <atomic>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/udp_transport.hpp"

namespace copse::wireguard {
namespace {

// The sink takes the engine's errors; its routine events are not logged.
std::function<void(LogLevel, std::string_view)> ErrorsOnly(LogSink sink) {
  return [sink = std::move(sink)](LogLevel level, std::string_view line) {
    if (level == LogLevel::Error && sink) sink(line);
  };
}

}  // namespace

// The engine is guarded by mu_ (held for short sections, never across a
// wait) so IpcSet and SendPackets answer synchronously from any thread and
// the receive loop and the timer may run on any thread of the executor.
// Socket I/O and delivery to the inbound handler happen outside mu_.
//
// No strand: binding the socket and timer to a strand of an any_io_executor
// costs a heap allocation per completion (the strand does not fit the type
// erasure's small buffer), i.e. per receive wake-up. The receive loop needs
// none (one readiness wait per socket at a time) and the timer has its own
// lock. Lock order: timer_mu_, then mu_, then sock_mu_ / a socket's wait mutex.
class InterfaceImpl : public std::enable_shared_from_this<InterfaceImpl> {
 public:
  InterfaceImpl(asio::any_io_executor ex, LogSink log)
      : ex_(ex), timer_(ex), engine_(EngineOptions{.log = ErrorsOnly(std::move(log))}) {}

  Result<void> IpcSet(std::string text);
  std::string IpcGet();
  Result<void> Up();
  void Close();
  void SetInbound(PacketHandler h) {
    std::lock_guard lock(handler_mu_);
    inbound_ = std::make_shared<PacketHandler>(std::move(h));
  }
  void SendPackets(std::span<Packet> packets);
  uint16_t ListenPort() const { return port_.load(); }
  InterfaceStats Stats() const {
    std::lock_guard lock(mu_);
    InterfaceStats s;
    const auto& e = engine_.Stats();
    s.dropped_no_peer = e.dropped_no_peer;
    s.dropped_no_session = e.dropped_no_session + dropped_send_.load();
    s.dropped_inbound = e.dropped_inbound;
    s.dropped_undelivered = dropped_undelivered_.load();
    return s;
  }

 private:
  std::shared_ptr<UdpTransport> transport() {
    std::lock_guard lock(sock_mu_);
    return sock_;
  }
  // Sends and delivers what the engine produced; then re-arms the timer
  // when the engine's next deadline moved earlier.
  void flush(EngineOutput& out, std::optional<Time> deadline);
  void wait_readable(std::shared_ptr<UdpTransport> t);
  void cancel_waits(UdpTransport& t);
  void on_readable(std::shared_ptr<UdpTransport> t);
  void arm_timer();

  asio::any_io_executor ex_;
  std::mutex timer_mu_;
  asio::steady_timer timer_;      // timer_mu_
  std::optional<Time> timer_at_;  // timer_mu_

  mutable std::mutex mu_;
  Engine engine_;                       // mu_
  std::optional<Time> armed_deadline_;  // mu_: what the timer was last asked for

  std::mutex sock_mu_;
  std::shared_ptr<UdpTransport> sock_;  // sock_mu_; the fd closes with the last user

  std::mutex handler_mu_;
  std::shared_ptr<PacketHandler> inbound_;  // handler_mu_

  std::atomic<bool> closed_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> dropped_send_{0};
  std::atomic<uint64_t> dropped_undelivered_{0};
};

namespace {

// Per-thread output buffers, one per nesting level: the inbound handler may
// call SendPackets from inside a delivery. Leased empty and returned empty,
// so no packet outlives its thread in them.
class Scratch {
 public:
  Scratch() {
    auto& s = stack();
    if (s.size() == depth()) s.push_back(std::make_unique<EngineOutput>());
    out_ = s[depth()++].get();
  }
  ~Scratch() {
    out_->clear();
    --depth();
  }
  EngineOutput& operator*() { return *out_; }

 private:
  static std::vector<std::unique_ptr<EngineOutput>>& stack() {
    thread_local std::vector<std::unique_ptr<EngineOutput>> s;
    return s;
  }
  static std::size_t& depth() {
    thread_local std::size_t d = 0;
    return d;
  }
  EngineOutput* out_;
};

}  // namespace

Result<void> InterfaceImpl::IpcSet(std::string text) {
  if (closed_) return Fail("wireguard device is closed", ErrorKind::Closed);
  auto change = ParseSet(text);
  if (!change) return Fail(change.error());
  Scratch lease;
  EngineOutput& out = *lease;
  std::optional<Time> deadline;
  {
    std::lock_guard lock(mu_);
    // A new port on a running device: bind the new socket before changing
    // anything, so a port in use fails the whole text. Port 0 keeps the
    // socket it has.
    const bool rebind = engine_.IsUp() && change->listen_port && *change->listen_port != 0 &&
                        *change->listen_port != port_.load();
    const bool remark = engine_.IsUp() && !rebind && change->fwmark && *change->fwmark != engine_.Fwmark();
    if (remark) {
      auto t = transport();
      if (t) {
        if (auto r = t->SetMark(*change->fwmark); !r) return Fail(r.error());
      }
    }
    if (rebind) {
      auto t = UdpTransport::Open(ex_, *change->listen_port, change->fwmark.value_or(engine_.Fwmark()));
      if (!t) return Fail(t.error());
      std::shared_ptr<UdpTransport> fresh(std::move(*t));
      std::shared_ptr<UdpTransport> old;
      {
        std::lock_guard sl(sock_mu_);
        old = std::exchange(sock_, fresh);
      }
      port_ = fresh->Port();
      engine_.SetBoundPort(fresh->Port());
      if (old) cancel_waits(*old);
      wait_readable(fresh);
    }
    engine_.Apply(*change, Clock::now(), out);
    deadline = engine_.NextDeadline();
  }
  flush(out, deadline);
  return {};
}

std::string InterfaceImpl::IpcGet() {
  std::lock_guard lock(mu_);
  return engine_.Get(Clock::now());
}

Result<void> InterfaceImpl::Up() {
  if (closed_) return Fail("wireguard device is closed", ErrorKind::Closed);
  Scratch lease;
  EngineOutput& out = *lease;
  std::optional<Time> deadline;
  {
    std::lock_guard lock(mu_);
    if (engine_.IsUp()) return {};
    auto t = UdpTransport::Open(ex_, engine_.ConfiguredPort(), engine_.Fwmark());
    if (!t) return Fail(t.error());
    std::shared_ptr<UdpTransport> fresh(std::move(*t));
    {
      std::lock_guard sl(sock_mu_);
      sock_ = fresh;
    }
    port_ = fresh->Port();
    engine_.SetBoundPort(fresh->Port());
    engine_.Up(Clock::now(), out);
    deadline = engine_.NextDeadline();
    wait_readable(fresh);
  }
  flush(out, deadline);
  return {};
}

void InterfaceImpl::Close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<UdpTransport> old;
  {
    std::lock_guard sl(sock_mu_);
    old = std::move(sock_);
  }
  {
    std::lock_guard lock(mu_);
    engine_.Down();
  }
  if (old) cancel_waits(*old);
  std::lock_guard tl(timer_mu_);
  timer_.cancel();
  timer_at_.reset();
}

void InterfaceImpl::SendPackets(std::span<Packet> packets) {
  if (closed_) {
    for (auto& p : packets) p.reset();
    return;
  }
  Scratch lease;
  EngineOutput& out = *lease;
  std::optional<Time> deadline;
  {
    std::lock_guard lock(mu_);
    const Time now = Clock::now();
    for (auto& p : packets) engine_.OnPacket(std::move(p), now, out);
    deadline = engine_.NextDeadline();
  }
  flush(out, deadline);
}

void InterfaceImpl::flush(EngineOutput& out, std::optional<Time> deadline) {
  if (!out.send.empty()) {
    if (auto t = transport()) {
      dropped_send_ += t->Send(out.send);
    } else {
      dropped_send_ += out.send.size();
    }
    out.send.clear();
  }
  if (!out.deliver.empty()) {
    std::shared_ptr<PacketHandler> h;
    {
      std::lock_guard lock(handler_mu_);
      h = inbound_;
    }
    if (h && *h) (*h)(out.deliver);
    for (auto& p : out.deliver) {
      if (p) ++dropped_undelivered_;
    }
    out.deliver.clear();
  }
  bool rearm = false;
  {
    std::lock_guard lock(mu_);
    if (deadline && (!armed_deadline_ || *deadline < *armed_deadline_)) {
      armed_deadline_ = deadline;
      rearm = true;
    }
  }
  if (rearm && !closed_) arm_timer();
}

void InterfaceImpl::arm_timer() {
  std::lock_guard tl(timer_mu_);
  std::optional<Time> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = engine_.NextDeadline();
    armed_deadline_ = deadline;
  }
  if (closed_ || !deadline) return;
  if (timer_at_ && *timer_at_ == *deadline) return;
  timer_at_ = deadline;
  timer_.expires_at(*deadline);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->closed_) return;  // re-armed or closed
    {
      std::lock_guard tl(self->timer_mu_);
      self->timer_at_.reset();
    }
    Scratch lease;
  EngineOutput& out = *lease;
    {
      std::lock_guard lock(self->mu_);
      self->engine_.OnTimers(Clock::now(), out);
      self->armed_deadline_.reset();
    }
    self->flush(out, std::nullopt);
    self->arm_timer();
  });
}

void InterfaceImpl::cancel_waits(UdpTransport& t) {
  std::lock_guard wl(t.WaitMutex());
  t.Socket().cancel();
}

void InterfaceImpl::wait_readable(std::shared_ptr<UdpTransport> t) {
  if (closed_ || t != transport()) return;
  std::lock_guard wl(t->WaitMutex());
  t->Socket().async_wait(asio::socket_base::wait_read,
                         [self = shared_from_this(), t](const asio::error_code& ec) {
                           if (ec) return;  // cancelled: closed or replaced
                           self->on_readable(t);
                         });
}

void InterfaceImpl::on_readable(std::shared_ptr<UdpTransport> t) {
  auto& bufs = t->rx_bufs;
  auto& from = t->rx_from;
  // A bounded number of batches per wake, so a flood cannot hold this
  // thread (and the engine's lock) for long.
  for (int pass = 0; pass < 8 && !closed_; ++pass) {
    const std::size_t n = t->Receive(bufs, from);
    if (n == 0) break;
    Scratch lease;
    EngineOutput& out = *lease;
    std::optional<Time> deadline;
    {
      std::lock_guard lock(mu_);
      const Time now = Clock::now();
      for (std::size_t i = 0; i < n; ++i) engine_.OnDatagram(std::move(bufs[i]), from[i], now, out);
      deadline = engine_.NextDeadline();
    }
    flush(out, deadline);
    if (n < UdpTransport::kBatch && !t->Pending()) break;
  }
  if (t->Pending() && !closed_) {
    // Datagrams already off the socket: readiness would not report them.
    asio::post(ex_, [self = shared_from_this(), t = std::move(t)]() mutable { self->on_readable(std::move(t)); });
    return;
  }
  wait_readable(std::move(t));
}

// ---- the public face ----

Result<std::shared_ptr<Interface>> Interface::Create(asio::any_io_executor ex, LogSink log) {
  if (!log) log = [](std::string_view) {};
  return std::shared_ptr<Interface>(new Interface(std::make_shared<InterfaceImpl>(std::move(ex), std::move(log))));
}
Interface::~Interface() { impl_->Close(); }
Result<void> Interface::IpcSet(std::string text) { return impl_->IpcSet(std::move(text)); }
std::string Interface::IpcGet() { return impl_->IpcGet(); }
Result<void> Interface::Up() { return impl_->Up(); }
void Interface::Close() { impl_->Close(); }
void Interface::SetInbound(PacketHandler inbound) { impl_->SetInbound(std::move(inbound)); }
void Interface::SendPackets(std::span<Packet> packets) { impl_->SendPackets(packets); }
uint16_t Interface::ListenPort() const { return impl_->ListenPort(); }
InterfaceStats Interface::Stats() const { return impl_->Stats(); }

}  // namespace copse::wireguard
