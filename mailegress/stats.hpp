// Outcomes of the messages the relays handed on, process-wide atomics so a
// scrape reads them without a lock; and the failed logins of each relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mailegress {

struct MessageCounts {
  std::atomic<uint64_t> delivered{0};  // the edge took the message (2xx)
  std::atomic<uint64_t> refused{0};    // the edge refused DATA or the message
  std::atomic<uint64_t> too_large{0};  // over the size bound, not sent
  std::atomic<uint64_t> failed{0};     // contact with the edge or the client lost
  std::atomic<uint64_t> no_storage{0};  // read while the message budget had no room, not sent
};

MessageCounts& SharedMessageCounts();

// The failed logins of the relay with this id, since the agent started. An
// entry, once made, stays for the life of the process.
std::atomic<uint64_t>& AuthFailureCount(const std::string& relay_id);
// Every relay's count, by id.
std::vector<std::pair<std::string, uint64_t>> AuthFailureCounts();

}  // namespace mailegress
