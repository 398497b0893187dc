#include "copse/base/packet.hpp"

#include <mutex>

namespace copse {
namespace {

// A small per-thread cache in front of one locked list, so the hot path of a
// thread that both takes and returns buffers never touches the lock.
constexpr std::size_t kThreadCache = 64;

struct SharedPool {
  std::mutex mu;
  std::vector<PacketBuf*> free;
};

SharedPool& shared_pool() {
  static SharedPool* pool = new SharedPool;  // never destroyed: threads may outlive statics
  return *pool;
}

struct ThreadCache {
  std::vector<PacketBuf*> bufs;
  ~ThreadCache() {
    auto& pool = shared_pool();
    std::lock_guard lock(pool.mu);
    for (PacketBuf* b : bufs) {
      if (pool.free.size() < kPacketPoolMax) {
        pool.free.push_back(b);
      } else {
        delete b;
      }
    }
  }
};

thread_local ThreadCache cache;

}  // namespace

void PacketReturn::operator()(PacketBuf* p) const noexcept {
  if (cache.bufs.size() < kThreadCache) {
    cache.bufs.push_back(p);
    return;
  }
  auto& pool = shared_pool();
  {
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kPacketPoolMax) {
      pool.free.push_back(p);
      return;
    }
  }
  delete p;
}

void TrimPacketPool(std::size_t keep) {
  std::vector<PacketBuf*> spare;
  {
    auto& pool = shared_pool();
    std::lock_guard lock(pool.mu);
    if (pool.free.size() <= keep) return;
    spare.assign(pool.free.begin() + static_cast<std::ptrdiff_t>(keep), pool.free.end());
    pool.free.resize(keep);
    pool.free.shrink_to_fit();
  }
  for (PacketBuf* b : spare) delete b;
}

Packet NewPacket() {
  PacketBuf* b = nullptr;
  if (!cache.bufs.empty()) {
    b = cache.bufs.back();
    cache.bufs.pop_back();
  } else {
    auto& pool = shared_pool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      b = pool.free.back();
      pool.free.pop_back();
    }
  }
  if (b == nullptr) b = new PacketBuf;
  b->reset();
  return Packet(b);
}

}  // namespace copse
