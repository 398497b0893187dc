#include "copse/wireguard/receive_loop.hpp"

#include <gtest/gtest.h>

namespace copse::wireguard {
namespace {

using std::chrono::microseconds;

// Junk that left the socket empty pauses, longer while it goes on, up to
// the limit; a backlog of junk is read on at once without spending the
// pause's growth; accepted traffic starts it over, and pauses only briefly
// after a full-sized datagram that emptied the socket (a bulk transfer
// trickling in), never after a short one nor with a backlog waiting.
TEST(ReadPause, GrowsUnderJunkAndNeverHoldsUpABacklogOrShortTraffic) {
  struct Step {
    bool accepted, drained, full_sized;
    microseconds pause;
  };
  const Step steps[] = {
      {false, true, true, ReadPause::kFirst},      {false, true, false, 2 * ReadPause::kFirst},
      {false, false, true, microseconds{0}},       {false, true, true, 4 * ReadPause::kFirst},
      {false, true, true, 8 * ReadPause::kFirst},  {false, true, true, ReadPause::kMost},
      {false, true, true, ReadPause::kMost},       {true, true, false, microseconds{0}},
      {true, false, true, microseconds{0}},        {false, true, true, ReadPause::kFirst},
      {true, true, true, ReadPause::kBulk},        {true, true, true, ReadPause::kBulk},
      {true, false, false, microseconds{0}},       {false, true, false, ReadPause::kFirst},
  };
  static_assert(8 * ReadPause::kFirst < ReadPause::kMost && 16 * ReadPause::kFirst > ReadPause::kMost);
  static_assert(ReadPause::kBulk < ReadPause::kFirst);
  ReadPause p;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(p.After(s.accepted, s.drained, s.full_sized), s.pause) << "step " << i++;
}

}  // namespace
}  // namespace copse::wireguard
