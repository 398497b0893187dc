#include "copse/wireguard/interface_lanes.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>

namespace copse::wireguard {
namespace {

// FNV-1a: a few dozen header bytes, spread well enough over a handful of
// lanes. Not keyed: a peer that steers its own flows into one lane only
// slows itself and whoever shares that lane, as any heavy flow does.
struct FlowHash {
  uint64_t h = 0xcbf29ce484222325;
  void Mix(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3;
  }
};

constexpr uint8_t kTcp = 6, kUdp = 17;

}  // namespace

DeliveryLanes::DeliveryLanes(std::size_t lanes, std::function<void(std::span<Packet>)> handler,
                             std::chrono::milliseconds idle_exit) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  for (std::size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_shared<Lane>();
    lane->handler = shared;
    lane->idle_exit = idle_exit;
    lanes_.push_back(std::move(lane));
  }
}

DeliveryLanes::~DeliveryLanes() { Stop(); }

std::size_t DeliveryLanes::DefaultLanes() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::min<std::size_t>(cpus - 1, 2);
}

std::size_t DeliveryLanes::LaneOf(const PacketBuf& pkt, std::size_t n) {
  if (n <= 1) return 0;
  const uint8_t* ip = pkt.data();
  const std::size_t size = pkt.size();
  FlowHash f;
  if (size >= 20 && (ip[0] >> 4) == 4) {
    const std::size_t ihl = std::size_t(ip[0] & 15) * 4;
    f.Mix(ip + 9, 1);   // protocol
    f.Mix(ip + 12, 8);  // addresses
    // Every fragment of a datagram takes the lane of its addresses: only
    // the first one carries the ports.
    const bool fragment = ((ip[6] & 0x3f) | ip[7]) != 0;
    if (!fragment && (ip[9] == kTcp || ip[9] == kUdp) && ihl >= 20 && size >= ihl + 4) f.Mix(ip + ihl, 4);
  } else if (size >= 40 && (ip[0] >> 4) == 6) {
    f.Mix(ip + 6, 1);   // next header
    f.Mix(ip + 8, 32);  // addresses
    if ((ip[6] == kTcp || ip[6] == kUdp) && size >= 44) f.Mix(ip + 40, 4);
  }
  return static_cast<std::size_t>((f.h ^ (f.h >> 32)) % n);
}

void DeliveryLanes::Deliver(std::span<Packet> pkts) {
  const std::size_t n = lanes_.size();
  // Per thread, so splitting costs no allocation once warm; emptied before
  // anything is called.
  thread_local std::vector<std::vector<Packet>> split;
  if (split.size() < n) split.resize(n);
  const bool hand_off = pkts.size() >= kHandOffFrom;
  for (auto& p : pkts) {
    if (p) split[LaneOf(*p, n)].push_back(std::move(p));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (split[i].empty()) continue;
    Lane& lane = *lanes_[i];
    bool wake = false, here = false;
    {
      std::unique_lock lk(lane.mu);
      if (!hand_off && !lane.stop && !lane.busy && lane.queue.empty()) {
        here = lane.busy = true;
      } else {
        lane.room.wait(lk, [&] { return lane.stop || lane.queue.size() < kMaxQueued; });
        if (!lane.stop) {
          wake = lane.queue.empty();  // the thread waits only on an empty queue
          for (auto& p : split[i]) lane.queue.push_back(std::move(p));
          Start(lanes_[i]);
        }
      }
    }
    if (here) {
      (*lane.handler)(split[i]);
      std::lock_guard lk(lane.mu);
      lane.busy = false;
      wake = !lane.queue.empty();  // queued behind this batch meanwhile
    }
    if (wake) lane.work.notify_one();
    split[i].clear();  // what the handler did not take is dropped
  }
}

void DeliveryLanes::Start(const std::shared_ptr<Lane>& lane) {
  if (lane->running) return;
  // A thread that ended on idle has set running under mu as its last step.
  if (lane->thread.joinable()) lane->thread.join();
  lane->running = true;
  lane->thread = std::thread(Run, lane);
}

void DeliveryLanes::Run(std::shared_ptr<Lane> lane) {
  pthread_setname_np(pthread_self(), "wg-deliver");
  std::vector<Packet> batch;
  std::unique_lock lk(lane->mu);
  for (;;) {
    const auto ready = [&] { return lane->stop || (!lane->queue.empty() && !lane->busy); };
    if (!lane->work.wait_for(lk, lane->idle_exit, ready)) break;
    if (lane->stop) break;
    std::swap(batch, lane->queue);
    lane->busy = true;
    lk.unlock();
    lane->room.notify_all();
    (*lane->handler)(batch);
    batch.clear();  // what the handler did not take is dropped
    lk.lock();
    lane->busy = false;
  }
  lane->running = false;
}

void DeliveryLanes::Stop() {
  for (auto& lane : lanes_) {
    std::thread t;
    std::vector<Packet> dropped;
    {
      std::lock_guard lk(lane->mu);
      lane->stop = true;
      std::swap(dropped, lane->queue);
      t = std::move(lane->thread);
    }
    lane->work.notify_all();
    lane->room.notify_all();
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // ends once the handler it is in returns
    } else {
      t.join();
    }
  }
}

}  // namespace copse::wireguard
