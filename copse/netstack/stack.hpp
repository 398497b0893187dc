// The stack bound to Asio: one Core behind a lock, driven by whichever
// thread calls in, with sockets that implement the project's stream and
// datagram interfaces.
//
// Every public member is safe from any thread and none of them waits for
// another thread beyond the core lock's short sections: the lock is only
// ever held for the non-blocking work of one call into the Core, never
// while calling out, so ListenTCP/ListenUDP/Close may be called under the
// agent's lock. How the threads meet is told at the top of stack.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "copse/base/addr.hpp"
#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/base/stream.hpp"
#include "copse/netstack/core.hpp"
#include "copse/netstack/wait_queue.hpp"

namespace copse::netstack {

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Received packets handled per hold of the core lock, so sockets on other
  // threads never wait long behind a large batch.
  static constexpr std::size_t kInputSlice = 128;

  static std::shared_ptr<Stack> Create(asio::any_io_executor ex, Core::Options opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Received IP packets, from any thread; runs the core's input on the
  // calling thread and moves the packets out of the span.
  void Input(std::span<Packet> pkts);

  // Idempotent and non-blocking: fails every listener, socket and connection.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // TCP on every address of the stack (its one address). A SYN that arrives
  // after ListenTCP returns reaches the listener. Defined with the TCP sockets.
  Result<std::shared_ptr<StreamListener>> ListenTCP(uint16_t port);
  // Connects to remote, giving up when ctx ends.
  asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context ctx, AddrPort remote);

  // A UDP socket bound to port (0: an ephemeral one), sending to any address.
  Result<std::shared_ptr<PacketConn>> ListenUDP(uint16_t port);
  // A UDP socket on an ephemeral port that talks to remote only.
  Result<std::shared_ptr<DatagramConn>> DialUDP(AddrPort remote);

  const asio::ip::address& LocalAddr() const { return local_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // One section of work on the core: holds the core lock while it lives.
  // On leaving it sends what the core emitted (outside the lock, in the
  // order the core emitted it) and re-arms the stack's timer when the
  // core's next deadline moved earlier than what is armed. Never nest two
  // on one stack, and never co_await while one lives.
  class Locked {
   public:
    explicit Locked(Stack& s) : s_(s), lk_(s.mu_), batch_(s.core_) {}
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Core& core() { return s_.core_; }

   private:
    Stack& s_;
    std::unique_lock<std::mutex> lk_;
    std::optional<Core::Batch> batch_;
  };

  // The core's lock, for waiting on conditions it guards (WaitQueue).
  // Work on the core goes through Locked.
  std::mutex& mu() { return mu_; }

  // Inside a Locked section: wakes q's waiters once the section has
  // released the lock, so they do not wake only to wait for it.
  void WakeAfterSection(WaitQueue& q) { q.NotifyInto(woken_); }

  // Counters, copied under the lock.
  CoreStats Stats();

 private:
  Stack(asio::any_io_executor ex, Core::Options opts);
  // Called by the flusher: sends sending_, then whatever queued meanwhile.
  void SendQueued();
  void ArmTimer(Time at);
  void OnTimer(uint64_t seq);
  // Completes the waiters on the executor: one post wakes one of its
  // threads, which resumes them in turn, so the section's thread (often the
  // device's receive thread, the busiest of the data path) makes one
  // wake-up however many streams it fed, and the streams a batch fed cost
  // one thread's wake-up, not one each. Each resumed waiter runs only to
  // its next wait, as any handler of the executor does.
  void WakeOnExecutor(WaitQueue::Woken& woken);
  void RunWakes();

  asio::any_io_executor ex_;
  asio::ip::address local_;
  PacketHandler output_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards core_, outbox_, flushing_ and woken_
  Core core_;
  // What the core emitted and nobody has sent yet. The one thread that
  // finds flushing_ false takes the queue and sends it outside the lock,
  // then whatever queued meanwhile; the others leave theirs to it, so
  // packets leave in order and nobody waits for a send.
  std::vector<Packet> outbox_;
  bool flushing_ = false;
  std::vector<Packet> sending_;  // the flusher's alone
  WaitQueue::Woken woken_;       // mu_: completed as the section ends

  std::mutex wake_mu_;              // guards what follows; taken after mu_ is released
  WaitQueue::Woken wake_pending_;   // woken, for the RunWakes posted
  bool wake_posted_ = false;

  std::mutex timer_mu_;  // guards what follows; taken before mu_, never after
  asio::steady_timer timer_;
  std::optional<Time> timer_at_;
  uint64_t timer_seq_ = 0;  // tells a stale expiry from the armed one
  // timer_at_ in nanoseconds since the clock's epoch (INT64_MAX: none),
  // so a section that moved no deadline earlier takes no other lock.
  std::atomic<int64_t> armed_ns_{INT64_MAX};
};

}  // namespace copse::netstack
