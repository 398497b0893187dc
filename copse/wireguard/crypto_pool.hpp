// A small pool of threads that share out the AEAD work of one large batch.
//
// Run(n, work) calls work(i) once for every i in [0, n): the calling thread
// takes items itself while the workers it woke take the others (in chunks,
// claimed from one shared counter), and it returns once all are done. It
// wakes one worker for each kItemsPerThread items beyond the caller's own,
// so a batch below twice that runs on the calling thread alone. What
// each item does must need no lock (the engine's data jobs carry their own
// key copies and packets). A batch that finds the pool busy with another
// caller's batch runs on its calling thread alone: nobody waits for the
// pool. The workers start on the first batch large enough to share; each
// sleeps on a futex between batches, and one that has had no batch for
// idle_exit ends (its stack and the allocator's cache of the thread go back
// to the system); the next batch large enough to share starts it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace copse::wireguard {

class CryptoPool {
 public:
  // Items per claim: large enough that claiming is noise beside the AEAD
  // of a packet, small enough to balance.
  static constexpr std::size_t kChunk = 4;
  // Items each thread taking part gets at least. Waking a worker (a futex
  // wake, a context switch each way) costs more than the AEAD of a few
  // dozen 1280-byte packets on the loaded machines measured: with a worker
  // per 16 or 32 items the agent spent 25-50% more CPU per byte and made
  // three times the context switches per MiB, for no more throughput.
  static constexpr std::size_t kItemsPerThread = 64;
  // Items of a batch at most (a batch is a receive batch or one send call's
  // datagrams, a few hundred).
  static constexpr std::size_t kMaxItems = (1u << 24) - 1;

  // How long a worker waits for a batch before it ends: a link that pauses
  // for longer is idle, and starting the workers again costs well under a
  // millisecond.
  static constexpr std::chrono::milliseconds kIdleExit{1000};

  // workers: helper threads besides the caller; 0 runs everything inline.
  explicit CryptoPool(std::size_t workers, std::chrono::milliseconds idle_exit = kIdleExit);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // min(CPUs this process may run on - 1, 7).
  static std::size_t DefaultWorkers();

  template <class F>
  void Run(std::size_t n, F& work) {
    Dispatch(n, [](void* ctx, std::size_t i) { (*static_cast<F*>(ctx))(i); }, &work);
  }

  // Workers running now.
  std::size_t threads() const { return live_.load(); }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<bool> ended{false};  // set by the worker as it returns
  };
  using Fn = void (*)(void*, std::size_t);
  void Dispatch(std::size_t n, Fn fn, void* ctx);
  // Joins the workers that ended and starts them again. Under busy_.
  void StartWorkers();
  // seen: the batch count as the worker was started.
  void Worker(Slot& slot, uint32_t seen);
  // Claims and runs chunks of generation gen until none is left.
  void Drain(uint64_t gen);

  const std::size_t workers_;
  const std::chrono::milliseconds idle_exit_;
  std::unique_ptr<Slot[]> slots_;  // workers_ of them; threads started by shared batches
  std::atomic<std::size_t> live_{0};
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;

  // The batch in progress: generation (16 bits), size (24) and next item
  // (24) in one word, so a worker that wakes late can never claim items of
  // a later batch by mistake.
  std::atomic<uint64_t> next_{0};
  std::atomic<Fn> fn_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<uint32_t> done_{0};     // items finished in this batch
  std::atomic<uint32_t> waiting_{0};  // the caller sleeps on done_
  std::atomic<uint32_t> wake_{0};     // bumped per batch; workers sleep on it
  std::atomic<bool> stop_{false};
  uint64_t gen_ = 0;  // the caller's (under busy_)
};

}  // namespace copse::wireguard
