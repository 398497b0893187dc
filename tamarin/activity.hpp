// The agent's live tunnelled work (streams, UDP flows, SMTP sessions) and
// what it gives back once all of it has ended for a moment.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamarin {

inline constexpr auto kGiveBackAfterQuiet = std::chrono::seconds(1);

// Counts one piece of live work for as long as it lives. When the last one
// ends and none begins for kGiveBackAfterQuiet, the memory that the work
// left behind goes back to the system, once per quiet spell.
class Activity {
 public:
  Activity();
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};

// How many give-backs have run in this process (tests watch it).
uint64_t GiveBacks();

}  // namespace tamarin
