// The agent's counters, process-wide like the tunnel servers that bump them.
// Each is an atomic bumped where its event happens (relaxed: a scrape needs
// no order between them), so reading them for /metrics takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace tamarin {

struct Counters {
  std::atomic<uint64_t> polls{0};
  std::atomic<uint64_t> poll_failures{0};
  std::atomic<int64_t> last_poll_ok{0};  // system clock, seconds since the epoch; 0 before the first
  std::atomic<uint64_t> reports{0};
  std::atomic<int64_t> streams_open{0};
  std::atomic<uint64_t> streams{0};
  std::atomic<int64_t> udp_flows_open{0};
  std::atomic<uint64_t> udp_flows{0};
  // Bytes a tunnel stream carried, counted as it ends.
  std::atomic<uint64_t> spliced_to_target{0};
  std::atomic<uint64_t> spliced_from_target{0};
};

Counters& SharedCounters();

inline void Bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline void Bump(std::atomic<int64_t>& c, int64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace tamarin
