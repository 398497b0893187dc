// Threading of the data path:
// - Receive: each UDP socket has its own thread (receive_loop.hpp) that
//   blocks in recvmmsg and runs each batch to completion: the engine takes
//   the datagrams in under mu_ (handshakes, index lookups, key copies), the
//   batch's AEAD runs with no lock, the engine finishes the data messages in
//   arrival order under mu_ (replay window, timers, allowed IPs), and what
//   they produced is sent and delivered to the inbound handler inline, so
//   the stack's input runs on this thread too. No event-loop wake-up, no
//   post per batch.
// - Send: SendPackets runs on its caller's thread (the stack's output, often
//   the receive thread itself): route, session and counter under mu_, then
//   the AEAD with no lock, then sendmmsg in the same order.
// - Crypto workers: a batch of at least 2 * CryptoPool::kItemsPerThread
//   jobs (a send burst of the stack, a receive batch grown from two full
//   reads) shares its AEAD out over crypto_'s threads (started on the first
//   such batch), the calling thread taking its part and then going on in
//   the batch's order; smaller batches stay on the calling thread.
// - Junk: the transport's filter (UdpTransport::SetAdmitted; in the kernel
//   on Linux) drops what names no index of the engine's and comes from no
//   peer's endpoint;
//   SyncFilter rebuilds it under mu_ before any output that could be
//   answered with something new goes out.
// - Timer: the protocol timer (handshake retries, keepalives, key expiry)
//   is an asio timer on the shared pool; the control plane (IpcSet, IpcGet,
//   Up, Close) runs on its callers' threads and never waits for the data
//   path, except that Close and a rebind join the socket's receive thread
//   once it has finished the batch it is in (never from that thread).
#include "copse/wireguard/interface.hpp"

#include <atomic>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "copse/wireguard/crypto_pool.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/receive_loop.hpp"
#include "copse/wireguard/udp_transport.hpp"

namespace copse::wireguard {
namespace {

// The sink takes the engine's errors; its routine events are not logged.
std::function<void(LogLevel, std::string_view)> ErrorsOnly(LogSink sink) {
  return [sink = std::move(sink)](LogLevel level, std::string_view line) {
    if (level == LogLevel::Error && sink) sink(line);
  };
}

// The AEAD of data messages is left to the adapter, to run outside the lock.
EngineOptions DataPathOptions(LogSink log) {
  EngineOptions o;
  o.log = ErrorsOnly(std::move(log));
  o.defer_data_crypto = true;
  return o;
}

}  // namespace

// The engine is guarded by mu_ (held for short sections, never across a
// wait) so IpcSet and SendPackets answer synchronously from any thread.
// Socket I/O, the AEAD and delivery to the inbound handler happen outside
// mu_. The timer has its own lock (no strand: binding a timer to a strand
// of an any_io_executor costs a heap allocation per completion). Lock
// order: timer_mu_, then mu_, then sock_mu_.
class InterfaceImpl : public std::enable_shared_from_this<InterfaceImpl> {
 public:
  InterfaceImpl(asio::any_io_executor ex, LogSink log)
      : timer_(ex),
        engine_(DataPathOptions(std::move(log))),
        crypto_(CryptoPool::DefaultWorkers()) {}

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
  // The socket's receive thread, delivering to OnDatagrams.
  std::unique_ptr<ReceiveLoop> StartReceiving(std::shared_ptr<UdpTransport> t);
  // Whether the engine accepted any of the datagrams.
  bool OnDatagrams(std::span<Packet> bufs, std::span<const AddrPort> from);
  // Runs f on every job, over the crypto workers when there are enough
  // (CryptoPool::kItemsPerThread).
  template <class Job, class F>
  void RunJobs(std::vector<Job>& jobs, F f);
  void ArmTimer();
  // Brings the socket's filter up to what the engine admits before output
  // that may be answered goes out; under mu_ (SyncFilterLocked) or not.
  void SyncFilter();
  void SyncFilterLocked();

  std::mutex timer_mu_;
  asio::steady_timer timer_;      // timer_mu_
  std::optional<Time> timer_at_;  // timer_mu_

  mutable std::mutex mu_;
  Engine engine_;                       // mu_
  std::optional<Time> armed_deadline_;  // mu_: what the timer was last asked for
  // 1 + the engine's AdmittedChanges when sock_'s filter was last built; 0:
  // not yet for this socket. Written under mu_, read without it.
  std::atomic<uint64_t> filter_at_{0};

  std::mutex sock_mu_;
  std::shared_ptr<UdpTransport> sock_;  // sock_mu_; the fd closes with the last user
  std::unique_ptr<ReceiveLoop> rx_;     // sock_mu_; sock_'s receive thread

  std::mutex handler_mu_;
  std::shared_ptr<PacketHandler> inbound_;  // handler_mu_

  CryptoPool crypto_;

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
  std::unique_ptr<ReceiveLoop> old_rx;  // joined once mu_ is released: it may be waiting for it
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
      auto t = UdpTransport::Open(*change->listen_port, change->fwmark.value_or(engine_.Fwmark()));
      if (!t) return Fail(t.error());
      std::shared_ptr<UdpTransport> fresh(std::move(*t));
      auto fresh_rx = StartReceiving(fresh);
      {
        std::lock_guard sl(sock_mu_);
        sock_ = fresh;
        old_rx = std::exchange(rx_, std::move(fresh_rx));
      }
      port_ = fresh->Port();
      engine_.SetBoundPort(fresh->Port());
      filter_at_ = 0;
      if (old_rx) old_rx->Signal();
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
    auto t = UdpTransport::Open(engine_.ConfiguredPort(), engine_.Fwmark());
    if (!t) return Fail(t.error());
    std::shared_ptr<UdpTransport> fresh(std::move(*t));
    auto fresh_rx = StartReceiving(fresh);
    {
      std::lock_guard sl(sock_mu_);
      sock_ = fresh;
      rx_ = std::move(fresh_rx);
    }
    port_ = fresh->Port();
    engine_.SetBoundPort(fresh->Port());
    filter_at_ = 0;
    SyncFilterLocked();
    engine_.Up(Clock::now(), out);
    deadline = engine_.NextDeadline();
  }
  flush(out, deadline);
  return {};
}

void InterfaceImpl::Close() {
  if (closed_.exchange(true)) return;
  std::unique_ptr<ReceiveLoop> rx;
  {
    std::lock_guard sl(sock_mu_);
    sock_.reset();
    rx = std::move(rx_);
  }
  if (rx) rx->Signal();
  {
    std::lock_guard lock(mu_);
    engine_.Down();
  }
  {
    std::lock_guard tl(timer_mu_);
    timer_.cancel();
    timer_at_.reset();
  }
  // Outside every lock: the thread may be in a batch that waits for one.
  rx.reset();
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

template <class Job, class F>
void InterfaceImpl::RunJobs(std::vector<Job>& jobs, F f) {
  auto each = [&jobs, &f](std::size_t i) { f(jobs[i]); };
  crypto_.Run(jobs.size(), each);
}

void InterfaceImpl::flush(EngineOutput& out, std::optional<Time> deadline) {
  if (!out.seal.empty()) {
    RunJobs(out.seal, [&out](const SealJob& job) { RunSeal(job, *out.send[job.at].pkt); });
    out.seal.clear();
  }
  if (!out.send.empty()) {
    SyncFilter();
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
  if (rearm && !closed_) ArmTimer();
}

void InterfaceImpl::SyncFilter() {
  if (filter_at_.load(std::memory_order_acquire) > engine_.AdmittedChanges()) return;
  std::lock_guard lock(mu_);
  SyncFilterLocked();
}

void InterfaceImpl::SyncFilterLocked() {
  const uint64_t at = engine_.AdmittedChanges() + 1;
  if (filter_at_.load(std::memory_order_relaxed) == at) return;
  auto t = transport();
  if (!t) return;
  const auto admitted = engine_.AdmittedNow();
  if (auto r = t->SetAdmitted(admitted.indices, admitted.endpoints); !r) {
    // A filter left as it was would drop answers: none at all then.
    (void)t->AdmitAll();
  }
  filter_at_.store(at, std::memory_order_release);
}

void InterfaceImpl::ArmTimer() {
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
    self->ArmTimer();
  });
}

std::unique_ptr<ReceiveLoop> InterfaceImpl::StartReceiving(std::shared_ptr<UdpTransport> t) {
  return std::make_unique<ReceiveLoop>(std::move(t), [weak = weak_from_this()](std::span<Packet> bufs,
                                                                               std::span<const AddrPort> from) {
    auto self = weak.lock();
    return !self || self->OnDatagrams(bufs, from);
  });
}

bool InterfaceImpl::OnDatagrams(std::span<Packet> bufs, std::span<const AddrPort> from) {
  if (closed_) return true;
  Scratch lease;
  EngineOutput& out = *lease;
  std::optional<Time> deadline;
  const Time now = Clock::now();
  uint64_t dropped_before = 0, dropped_after = 0;
  {
    std::lock_guard lock(mu_);
    dropped_before = engine_.Stats().dropped_inbound;
    for (std::size_t i = 0; i < bufs.size(); ++i) engine_.OnDatagram(std::move(bufs[i]), from[i], now, out);
    deadline = engine_.NextDeadline();
    dropped_after = engine_.Stats().dropped_inbound;
  }
  if (!out.open.empty()) {
    RunJobs(out.open, RunOpen);
    std::lock_guard lock(mu_);
    engine_.FinishOpen(now, out);
    deadline = engine_.NextDeadline();
    dropped_after = engine_.Stats().dropped_inbound;
  }
  flush(out, deadline);
  return dropped_after - dropped_before < bufs.size();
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
