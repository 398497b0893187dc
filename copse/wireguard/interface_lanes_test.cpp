// The delivery lanes with real threads: each flow's packets come out in the
// order they went in, all of them, while flows are taken in on several
// threads at once, small batches are delivered on the sender's thread
// between large ones handed off, and a slow handler makes the sender wait
// for room; Stop
// from inside the handler, and Stop while the sender waits for room, end
// without waiting for themselves; an idle lane's thread ends and the next
// packets start it again.
#include "copse/wireguard/interface_lanes.hpp"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copse/testing/eventually.hpp"

namespace copse::wireguard {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;

// An IPv4 TCP packet of flow `flow` (its source port) carrying seq.
Packet Ipv4Tcp(uint16_t flow, uint32_t seq) {
  Packet p = NewPacket();
  p->resize(40);
  uint8_t* ip = p->data();
  std::memset(ip, 0, 40);
  ip[0] = 0x45;
  ip[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  ip[20] = uint8_t(flow >> 8);
  ip[21] = uint8_t(flow);
  ip[23] = 80;
  std::memcpy(ip + 24, &seq, 4);
  return p;
}

// A batch large enough to go to the lanes' threads, of one flow.
std::vector<Packet> HandOff(uint16_t flow) {
  std::vector<Packet> b;
  for (std::size_t i = 0; i < DeliveryLanes::kHandOffFrom; ++i) b.push_back(Ipv4Tcp(flow, uint32_t(i)));
  return b;
}

uint16_t FlowOf(const Packet& p) { return uint16_t(p->data()[20] << 8 | p->data()[21]); }
uint32_t SeqOf(const Packet& p) {
  uint32_t s;
  std::memcpy(&s, p->data() + 24, 4);
  return s;
}

// This process's threads named as the lanes name theirs.
int LaneThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "wg-deliver") ++n;
    }
    closedir(d);
  }
  return n;
}

TEST(DeliveryLanes, EachFlowInOrderWhileFlowsRunInParallel) {
  constexpr uint16_t kFlows = 16;
  constexpr uint32_t kPerFlow = 4000;
  std::mutex mu;
  std::map<uint16_t, uint32_t> next;  // mu: the seq each flow expects
  std::map<uint16_t, std::set<std::thread::id>> threads;
  std::set<std::thread::id> all;
  std::atomic<uint64_t> got{0}, wrong{0};
  const std::thread::id sender = std::this_thread::get_id();
  DeliveryLanes lanes(4, [&](std::span<Packet> pkts) {
    std::lock_guard lk(mu);
    for (auto& p : pkts) {
      if (SeqOf(p) != next[FlowOf(p)]++) ++wrong;
      if (std::this_thread::get_id() != sender) {
        threads[FlowOf(p)].insert(std::this_thread::get_id());
        all.insert(std::this_thread::get_id());
      }
      p.reset();
      ++got;
    }
    // Now and then slower than the sender, so lanes fill and it waits.
    if (got % 5000 < pkts.size()) std::this_thread::sleep_for(2ms);
  });
  // Batches as a receive thread makes them: flows interleaved, each in
  // order; now and then a small one (delivered here when its lane is idle,
  // never ahead of what the lane still holds).
  std::vector<Packet> batch;
  for (uint32_t seq = 0; seq < kPerFlow;) {
    const uint32_t each = (seq / 8) % 3 == 0 ? 1 : 8;
    batch.clear();
    for (uint16_t f = 0; f < kFlows; ++f) {
      for (uint32_t k = 0; k < each; ++k) batch.push_back(Ipv4Tcp(1000 + f, seq + k));
    }
    lanes.Deliver(batch);
    seq += each;
  }
  ASSERT_TRUE(Eventually([&] { return got.load() == uint64_t{kFlows} * kPerFlow; })) << got.load();
  lanes.Stop();
  EXPECT_EQ(wrong.load(), 0u);
  std::lock_guard lk(mu);
  for (auto& [flow, ts] : threads) EXPECT_EQ(ts.size(), 1u) << "flow " << flow << " on one lane's thread";
  EXPECT_GT(all.size(), 1u) << "flows spread over several lanes";
}

TEST(DeliveryLanes, LaneOfKeepsAFlowAndItsFragmentsTogether) {
  constexpr std::size_t kLanes = 4;
  std::set<std::size_t> used;
  for (uint16_t f = 0; f < 64; ++f) {
    const std::size_t lane = DeliveryLanes::LaneOf(*Ipv4Tcp(f, 0), kLanes);
    EXPECT_EQ(DeliveryLanes::LaneOf(*Ipv4Tcp(f, 12345), kLanes), lane) << "flow " << f;
    used.insert(lane);
  }
  EXPECT_EQ(used.size(), kLanes);
  // A datagram's fragments: the first (more fragments, ports present) and a
  // later one (an offset, no ports) take one lane.
  Packet first = Ipv4Tcp(7, 0), later = Ipv4Tcp(9, 0);
  first->data()[6] = 0x20;
  later->data()[7] = 0x10;
  EXPECT_EQ(DeliveryLanes::LaneOf(*first, kLanes), DeliveryLanes::LaneOf(*later, kLanes));
  // IPv6: the ports pick the lane as for IPv4.
  std::set<std::size_t> used6;
  for (uint16_t f = 0; f < 64; ++f) {
    Packet p = NewPacket();
    p->resize(60);
    std::memset(p->data(), 0, 60);
    p->data()[0] = 0x60;
    p->data()[6] = 6;
    p->data()[40] = uint8_t(f);
    used6.insert(DeliveryLanes::LaneOf(*p, kLanes));
  }
  EXPECT_EQ(used6.size(), kLanes);
  // Anything else (too short, not IP) still has a lane.
  Packet junk = NewPacket();
  junk->resize(3);
  EXPECT_LT(DeliveryLanes::LaneOf(*junk, kLanes), kLanes);
}

TEST(DeliveryLanes, StopFromInsideTheHandlerAndDestroyThere) {
  auto lanes = std::make_shared<std::shared_ptr<DeliveryLanes>>();
  std::atomic<int> calls{0};
  *lanes = std::make_shared<DeliveryLanes>(2, [lanes, &calls](std::span<Packet>) {
    ++calls;
    // The last owner let go on the lane's own thread.
    auto mine = std::exchange(*lanes, nullptr);
    if (mine) mine->Stop();
  });
  auto keep = *lanes;
  auto batch = HandOff(1);
  keep->Deliver(batch);
  keep.reset();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1 && LaneThreads() == 0; }));
}

TEST(DeliveryLanes, StopReleasesASenderWaitingForRoom) {
  std::atomic<bool> release{false};
  std::atomic<int> delivered{0};
  DeliveryLanes lanes(1, [&](std::span<Packet> pkts) {
    while (!release) std::this_thread::yield();
    delivered += static_cast<int>(pkts.size());
  });
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    // The first batch blocks the handler; the queue then fills past its bound.
    for (std::size_t i = 0; i < DeliveryLanes::kMaxQueued / DeliveryLanes::kHandOffFrom + 2; ++i) {
      auto batch = HandOff(1);
      lanes.Deliver(batch);
    }
    sent = true;
  });
  std::thread stopper([&] { lanes.Stop(); });
  ASSERT_TRUE(Eventually([&] { return sent.load(); })) << "the sender still waits for room";
  release = true;
  sender.join();
  stopper.join();
  EXPECT_LT(delivered.load(), int(DeliveryLanes::kMaxQueued)) << "queued packets are dropped at Stop";
}

TEST(DeliveryLanes, AnIdleLaneEndsAndStartsAgain) {
  std::atomic<int> got{0};
  DeliveryLanes lanes(2, [&](std::span<Packet> pkts) { got += static_cast<int>(pkts.size()); }, 20ms);
  const int each = int(DeliveryLanes::kHandOffFrom);
  for (int round = 1; round <= 3; ++round) {
    auto batch = HandOff(uint16_t(round));
    lanes.Deliver(batch);
    ASSERT_TRUE(Eventually([&] { return got.load() == round * each; }));
    ASSERT_TRUE(Eventually([&] { return LaneThreads() == 0; })) << "round " << round;
  }
}

}  // namespace
}  // namespace copse::wireguard
