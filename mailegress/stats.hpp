// Outcomes of the messages the relays handed on, process-wide atomics so a
// scrape reads them without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace mailegress {

struct MessageCounts {
  std::atomic<uint64_t> delivered{0};  // the edge took the message (2xx)
  std::atomic<uint64_t> refused{0};    // the edge refused DATA or the message
  std::atomic<uint64_t> too_large{0};  // over the size bound, not sent
  std::atomic<uint64_t> failed{0};     // contact with the edge or the client lost
};

MessageCounts& messageCounts();

}  // namespace mailegress
