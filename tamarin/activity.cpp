#include "tamarin/activity.hpp"

#include <malloc.h>

#include <atomic>
#include <thread>

#include "copse/base/blocking.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/runtime.hpp"

namespace tamarin {
namespace {

// glibc keeps what a burst of work freed (heap top and arenas alike), so
// without a trim the idle agent stays at the burst's peak; so does the packet
// pool, which keeps every spare buffer, and so do the event loop's threads
// (glibc's per-thread caches of freed blocks, which malloc_trim leaves
// alone, pin pages all over the freed memory). Once the streams, flows and
// sessions have all been gone for a moment, the loop's threads are replaced
// by fresh ones (their caches and thread-locals freed, their spare buffers
// back in the pool), the spare buffers' pages go back and so does the
// allocator's free memory, on the blocking pool (a trim of a large heap
// takes a while), at most once per quiet spell.
std::atomic<int> live{0};
std::atomic<bool> pending{false};
std::atomic<uint64_t> given_back{0};

}  // namespace

Activity::Activity() { ++live; }

Activity::~Activity() {
  if (--live != 0 || pending.exchange(true)) return;
  copse::BlockingPool().Submit([] {
    std::this_thread::sleep_for(kGiveBackAfterQuiet);
    pending = false;
    if (live.load() != 0) return;
    copse::Runtime::RenewCurrentThreads();
    copse::TrimPacketPool();
    ::malloc_trim(0);
    ++given_back;
  });
}

uint64_t GiveBacks() { return given_back.load(); }

}  // namespace tamarin
