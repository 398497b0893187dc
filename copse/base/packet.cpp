#include "copse/base/packet.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace copse {
namespace {

// A thread that both takes and returns buffers does so from its own cache
// and touches the shared lock only once the cache is empty or full.
constexpr std::size_t kThreadCache = 64;
// Buffers per mapping: few mappings, and one system call per 264 KiB.
constexpr std::size_t kSlabBuffers = 128;

struct SharedPool {
  std::mutex mu;
  // mu. Its capacity covers every buffer ever made, so a return never
  // allocates.
  std::vector<PacketBuf*> free;
  std::size_t made = 0;  // mu
};

SharedPool& shared_pool() {
  static SharedPool* pool = new SharedPool;  // never destroyed: threads may outlive statics
  return *pool;
}

// Held by a cache's owner for one get or put, so it is always free but
// for the moment a trim empties the cache.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

struct ThreadCache;

// Every live thread's cache, for the trim.
struct Registry {
  std::mutex mu;
  std::vector<ThreadCache*> caches;  // mu
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed, like the pool
  return *r;
}

struct ThreadCache {
  SpinLock lock;
  std::vector<PacketBuf*> bufs;  // lock; never grows past kThreadCache

  ThreadCache() {
    bufs.reserve(kThreadCache);
    auto& r = registry();
    std::lock_guard g(r.mu);
    r.caches.push_back(this);
  }
  // The thread's spares go to the shared list when it ends.
  ~ThreadCache() {
    {
      auto& r = registry();
      std::lock_guard g(r.mu);
      std::erase(r.caches, this);
    }
    auto& pool = shared_pool();
    std::lock_guard g(pool.mu);
    pool.free.insert(pool.free.end(), bufs.begin(), bufs.end());
  }
};

thread_local ThreadCache cache;

// Maps a slab and lists all of its buffers but one, which it returns. The
// pages are touched only when a buffer is handed out. Under pool.mu.
PacketBuf* NewSlab(SharedPool& pool) {
  void* m = ::mmap(nullptr, kSlabBuffers * sizeof(PacketBuf), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto* slab = static_cast<PacketBuf*>(m);
  pool.made += kSlabBuffers;
  if (pool.free.capacity() < pool.made) pool.free.reserve(std::max(2 * pool.free.capacity(), pool.made));
  for (std::size_t i = 1; i < kSlabBuffers; i++) pool.free.push_back(slab + i);
  return slab;
}

// Gives back the pages that lie wholly inside runs of adjacent spare
// buffers; a page that a buffer in use shares keeps its contents. Leaves
// the list in descending address order, so the buffers handed out next
// are the lowest ones and a later burst leaves the high ones untouched.
void ReleasePages(std::vector<PacketBuf*>& spare) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::sort(spare.begin(), spare.end(), std::greater<>());
  for (std::size_t i = 0; i < spare.size();) {
    const auto end = reinterpret_cast<uintptr_t>(spare[i]) + sizeof(PacketBuf);
    uintptr_t begin = end - sizeof(PacketBuf);
    for (i++; i < spare.size() && reinterpret_cast<uintptr_t>(spare[i]) + sizeof(PacketBuf) == begin; i++) {
      begin -= sizeof(PacketBuf);
    }
    const uintptr_t lo = (begin + page - 1) / page * page, hi = end / page * page;
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
}

}  // namespace

void PacketReturn::operator()(PacketBuf* p) const noexcept {
  ThreadCache& c = cache;
  {
    std::lock_guard g(c.lock);
    if (c.bufs.size() < kThreadCache) {
      c.bufs.push_back(p);
      return;
    }
  }
  auto& pool = shared_pool();
  std::lock_guard g(pool.mu);
  pool.free.push_back(p);
}

Packet NewPacket() {
  ThreadCache& c = cache;
  PacketBuf* b = nullptr;
  {
    std::lock_guard g(c.lock);
    if (!c.bufs.empty()) {
      b = c.bufs.back();
      c.bufs.pop_back();
    }
  }
  if (b == nullptr) {
    auto& pool = shared_pool();
    std::lock_guard g(pool.mu);
    if (pool.free.empty()) {
      b = NewSlab(pool);
    } else {
      b = pool.free.back();
      pool.free.pop_back();
    }
  }
  // A fresh object over the slot: an empty packet at the standard
  // headroom, the storage left as it is.
  return Packet(::new (static_cast<void*>(b)) PacketBuf);
}

void TrimPacketPool() {
  std::vector<PacketBuf*> cached;
  {
    auto& r = registry();
    std::lock_guard g(r.mu);
    for (ThreadCache* c : r.caches) {
      std::lock_guard cg(c->lock);
      cached.insert(cached.end(), c->bufs.begin(), c->bufs.end());
      c->bufs.clear();
    }
  }
  // Held while the pages go, so no buffer of the list is handed out meanwhile.
  auto& pool = shared_pool();
  std::lock_guard g(pool.mu);
  pool.free.insert(pool.free.end(), cached.begin(), cached.end());
  ReleasePages(pool.free);
}

}  // namespace copse
