#include "copse/base/packet.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace copse {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));

// Whether the page holding the middle of p is in memory (found without
// touching p, which would bring a page back).
bool MiddleResident(const PacketBuf* p) {
  const auto at = reinterpret_cast<uintptr_t>(p) + sizeof(PacketBuf) / 2;
  unsigned char in = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(at / kPage * kPage), kPage, &in), 0);
  return (in & 1) != 0;
}

TEST(PacketPool, ABufferTakenAgainIsAnEmptyPacketAtTheStandardHeadroom) {
  PacketBuf* first;
  {
    Packet p = NewPacket();
    first = p.get();
    p->set(0, 100);
  }
  Packet again = NewPacket();
  EXPECT_EQ(again.get(), first) << "the thread's own spare comes first";
  EXPECT_EQ(again->headroom(), PacketBuf::kHeadroom);
  EXPECT_EQ(again->size(), 0u);
}

// The pool grows to as many buffers as are in use at once.
TEST(PacketPool, ThousandsOfBuffersInUseAtOnce) {
  std::vector<Packet> held;
  for (int i = 0; i < 6000; i++) held.push_back(NewPacket());
  std::sort(held.begin(), held.end(), [](const Packet& a, const Packet& b) { return std::less<>()(a.get(), b.get()); });
  for (std::size_t i = 1; i < held.size(); i++) {
    ASSERT_GE(reinterpret_cast<uintptr_t>(held[i].get()), reinterpret_cast<uintptr_t>(held[i - 1].get()) + sizeof(PacketBuf))
        << "two packets share memory";
  }
}

// Spares of this thread and of another, still running, thread go back to
// the system; buffers in use, some sharing pages with spares, keep every
// byte.
TEST(PacketPool, TrimGivesBackSparePagesOfEveryThreadAndKeepsBuffersInUse) {
  std::vector<Packet> mine;
  for (int i = 0; i < 256; i++) mine.push_back(NewPacket());
  std::sort(mine.begin(), mine.end(), [](const Packet& a, const Packet& b) { return std::less<>()(a.get(), b.get()); });
  std::vector<Packet> in_use;
  std::vector<const PacketBuf*> spare;
  for (std::size_t i = 0; i < mine.size(); i++) {
    std::memset(mine[i]->storage(), static_cast<int>(1 + i % 250), PacketBuf::capacity());
    if (i % 32 == 0) {
      in_use.push_back(std::move(mine[i]));
    } else {
      spare.push_back(mine[i].get());
    }
  }
  mine.clear();

  std::promise<void> cached, done;
  std::vector<const PacketBuf*> theirs;
  std::thread other([&] {
    std::vector<Packet> held;
    for (int i = 0; i < 48; i++) {
      held.push_back(NewPacket());
      std::memset(held.back()->storage(), 0xee, PacketBuf::capacity());
      theirs.push_back(held.back().get());
    }
    held.clear();  // into this thread's cache
    cached.set_value();
    done.get_future().wait();
  });
  cached.get_future().wait();
  spare.insert(spare.end(), theirs.begin(), theirs.end());

  const auto resident = [&] { return std::count_if(spare.begin(), spare.end(), MiddleResident); };
  EXPECT_EQ(resident(), static_cast<std::ptrdiff_t>(spare.size()));
  TrimPacketPool();
  // A page in use is kept: at most the two of each buffer in use, each the
  // middle page of at most two spares.
  EXPECT_LE(resident(), static_cast<std::ptrdiff_t>(4 * in_use.size()));
  for (std::size_t k = 0; k < in_use.size(); k++) {
    const uint8_t want = static_cast<uint8_t>(1 + (k * 32) % 250);
    const uint8_t* s = in_use[k]->storage();
    EXPECT_TRUE(std::all_of(s, s + PacketBuf::capacity(), [&](uint8_t b) { return b == want; }))
        << "buffer in use " << k << " lost bytes";
  }
  done.set_value();
  other.join();

  // The trimmed spares are buffers again, writable from the first byte to the last.
  std::vector<Packet> again;
  for (std::size_t i = 0; i < spare.size(); i++) {
    again.push_back(NewPacket());
    std::memset(again.back()->storage(), 0x5a, PacketBuf::capacity());
  }
}

// Threads take, stamp and return buffers while trims run: a buffer handed
// to two owners at once, or a page dropped under its owner, shows as a
// stamp that changed.
TEST(PacketPool, BuffersStayTheirOwnersWhileTrimsRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&, t] {
      std::vector<Packet> held;
      for (int round = 0; round < 1000; round++) {
        const std::size_t n = 1 + static_cast<std::size_t>(round * 7 + t) % 90;
        const uint8_t stamp = static_cast<uint8_t>(1 + (t * 61 + round) % 255);
        for (std::size_t i = 0; i < n; i++) {
          held.push_back(NewPacket());
          std::memset(held.back()->storage(), stamp, PacketBuf::capacity());
        }
        std::this_thread::yield();
        for (auto& p : held) {
          const uint8_t* s = p->storage();
          if (s[0] != stamp || s[PacketBuf::kSize / 2] != stamp || s[PacketBuf::kSize - 1] != stamp) faults++;
        }
        held.clear();
      }
    });
  }
  std::thread trimmer([&] {
    while (!stop.load()) {
      TrimPacketPool();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  trimmer.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace copse
