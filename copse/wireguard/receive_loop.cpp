#include "copse/wireguard/receive_loop.hpp"

#include <chrono>

#include "copse/base/thread_name.hpp"

namespace copse::wireguard {

ReceiveLoop::ReceiveLoop(std::shared_ptr<UdpTransport> t, Batch on_batch)
    : s_(std::make_shared<State>()) {
  s_->t = std::move(t);
  s_->on_batch = std::move(on_batch);
  thread_ = std::thread(Run, s_);
}

ReceiveLoop::~ReceiveLoop() { Stop(); }

void ReceiveLoop::Signal() {
  if (s_->stop.exchange(true)) return;
  // Wakes a receive blocked on the socket: it returns no datagrams.
  s_->t->ShutdownReceive();
}

void ReceiveLoop::Stop() {
  Signal();
  std::lock_guard lock(join_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // ends after the callback it is in returns
  } else {
    thread_.join();
  }
}

void ReceiveLoop::Run(std::shared_ptr<State> s) {
  NameThisThread("wg-rx");
  UdpTransport& t = *s->t;
  auto& bufs = s->bufs;
  auto& from = s->from;
  constexpr std::size_t kRead = UdpTransport::kBatch;
  ReadPause pause;
  while (!s->stop.load(std::memory_order_relaxed)) {
    std::size_t n = t.Receive(std::span(bufs).first(kRead), std::span(from).first(kRead), /*wait=*/true);
    if (n == kRead) {
      // A full read: the socket is backlogged, so a second read makes the
      // batch large enough to share its crypto over the workers.
      n += t.Receive(std::span(bufs).subspan(kRead), std::span(from).subspan(kRead));
    }
    if (s->stop.load(std::memory_order_relaxed)) break;
    if (n == 0) {
      // A failed receive that is not about this socket (a signal, an error
      // report of an earlier send) is retried; anything else is given a
      // moment so a persistent failure cannot spin the thread.
      if (!UdpTransport::ReceiveFailurePasses()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Looked at before the callback moves the datagrams out.
    const bool full_sized = bufs[n - 1] && bufs[n - 1]->size() >= ReadPause::kFullSized;
    const bool accepted = s->on_batch(std::span<Packet>(bufs.data(), n), std::span<const AddrPort>(from.data(), n));
    if (const auto p = pause.After(accepted, n < bufs.size(), full_sized); p.count() > 0) std::this_thread::sleep_for(p);
  }
}

}  // namespace copse::wireguard
