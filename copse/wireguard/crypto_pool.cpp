#include "copse/wireguard/crypto_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "copse/base/thread_name.hpp"

namespace copse::wireguard {
namespace {

constexpr uint64_t kMask24 = (uint64_t{1} << 24) - 1;
constexpr uint64_t kGenMask = 0xffff;
// Polls of done_ before the caller sleeps: the workers' last chunks are a
// few microseconds away when the caller runs out of its own; a longer spin
// costs more CPU than the futex round trip it saves.
constexpr int kSpin = 200;

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4,
              "futex words are plain 32-bit integers");

CryptoPool::CryptoPool(std::size_t workers, std::chrono::milliseconds idle_exit)
    : workers_(workers), idle_exit_(idle_exit), slots_(std::make_unique<Slot[]>(workers)) {}

CryptoPool::~CryptoPool() {
  stop_.store(true);
  wake_.fetch_add(1);
  FutexWake(wake_, INT_MAX);
  for (std::size_t i = 0; i < workers_; ++i) {
    if (slots_[i].thread.joinable()) slots_[i].thread.join();
  }
}

std::size_t CryptoPool::DefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::min<std::size_t>(cpus - 1, 7);
}

void CryptoPool::StartWorkers() {
  for (std::size_t i = 0; i < workers_; ++i) {
    Slot& s = slots_[i];
    if (s.thread.joinable()) {
      if (!s.ended.load(std::memory_order_acquire)) continue;
      s.thread.join();
    }
    s.ended.store(false, std::memory_order_relaxed);
    live_.fetch_add(1);
    // The batch about to be announced counts as new to the worker, even
    // when the worker is slower to start than the announcement.
    s.thread = std::thread([this, &s, seen = wake_.load(std::memory_order_relaxed)] { Worker(s, seen); });
  }
}

void CryptoPool::Worker(Slot& slot, uint32_t seen) {
  NameThisThread("wg-crypto");
  for (;;) {
    // A batch that comes as this worker gives up is drained by its caller.
    const auto idle_until = std::chrono::steady_clock::now() + idle_exit_;
    while (wake_.load(std::memory_order_acquire) == seen && !stop_.load()) {
      const auto left = idle_until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left - s);
      const timespec timeout{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
      FutexWait(wake_, seen, &timeout);
    }
    if (stop_.load() || wake_.load(std::memory_order_acquire) == seen) break;
    seen = wake_.load(std::memory_order_acquire);
    Drain(next_.load(std::memory_order_acquire) >> 48);
  }
  live_.fetch_sub(1);
  slot.ended.store(true, std::memory_order_release);
}

void CryptoPool::Drain(uint64_t gen) {
  uint64_t v = next_.load(std::memory_order_acquire);
  for (;;) {
    if ((v >> 48) != gen) break;
    const uint64_t n = (v >> 24) & kMask24, at = v & kMask24;
    if (at >= n) break;
    const uint64_t claim = std::min<uint64_t>(kChunk, n - at);
    if (!next_.compare_exchange_weak(v, v + claim, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // Claimed in this generation: the batch cannot end, nor fn_ change,
    // before these items are counted done.
    const Fn fn = fn_.load(std::memory_order_relaxed);
    void* ctx = ctx_.load(std::memory_order_relaxed);
    for (uint64_t i = at; i < at + claim; ++i) fn(ctx, i);
    const uint32_t done = done_.fetch_add(static_cast<uint32_t>(claim)) + static_cast<uint32_t>(claim);
    if (done == n && waiting_.load() != 0) FutexWake(done_, 1);
    v = next_.load(std::memory_order_acquire);
  }
}

void CryptoPool::Dispatch(std::size_t n, Fn fn, void* ctx) {
  const std::size_t helpers = std::min(workers_, n / kItemsPerThread);
  if (helpers == 0 || n > kMaxItems || busy_.test_and_set(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < n; ++i) fn(ctx, i);
    return;
  }
  if (live_.load(std::memory_order_relaxed) != workers_) StartWorkers();
  gen_ = (gen_ + 1) & kGenMask;
  fn_.store(fn, std::memory_order_relaxed);
  ctx_.store(ctx, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  next_.store(gen_ << 48 | uint64_t{n} << 24, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  FutexWake(wake_, static_cast<int>(helpers));
  Drain(gen_);
  for (int spin = 0; spin < kSpin && done_.load(std::memory_order_acquire) != n; ++spin) CpuRelax();
  if (done_.load(std::memory_order_acquire) != n) {
    waiting_.store(1);
    for (uint32_t d = done_.load(); d != n; d = done_.load()) FutexWait(done_, d);
    waiting_.store(0);
  }
  busy_.clear(std::memory_order_release);
}

}  // namespace copse::wireguard
