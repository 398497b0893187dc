#include "copse/wireguard/receive_loop.hpp"

#include <gtest/gtest.h>

namespace copse::wireguard {
namespace {

using std::chrono::microseconds;

// Junk that left the socket empty pauses, longer while it goes on, up to
// the limit; a backlog of junk is read on at once without spending the
// pause's growth; accepted traffic never pauses and starts it over.
TEST(JunkPause, GrowsUnderJunkAndNeverHoldsUpABacklogOrTraffic) {
  struct Step {
    bool accepted, drained;
    microseconds pause;
  };
  const Step steps[] = {
      {false, true, JunkPause::kFirst},     {false, true, 2 * JunkPause::kFirst},
      {false, false, microseconds{0}},      {false, true, 4 * JunkPause::kFirst},
      {false, true, 8 * JunkPause::kFirst}, {false, true, JunkPause::kMost},
      {false, true, JunkPause::kMost},      {true, true, microseconds{0}},
      {true, false, microseconds{0}},       {false, true, JunkPause::kFirst},
  };
  static_assert(8 * JunkPause::kFirst < JunkPause::kMost && 16 * JunkPause::kFirst > JunkPause::kMost);
  JunkPause p;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(p.After(s.accepted, s.drained), s.pause) << "step " << i++;
}

}  // namespace
}  // namespace copse::wireguard
