// The receive side's sliding window over 64-bit counters: accepts each
// counter at most once, and none older than the window.
#pragma once

#include <array>
#include <cstdint>

namespace copse::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kWindowBits = 8192;
  // Counters at or above this are never accepted (the session must end first).
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

  // Whether counter may be accepted, without recording it: checked before
  // authentication so forged packets cost no state.
  bool Check(uint64_t counter) const;
  // Records an authenticated counter; false when it was a replay.
  bool Accept(uint64_t counter);
  void Reset();

 private:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kWords = kWindowBits / kWordBits;
  // One word short of the ring so the word being refilled never holds live bits.
  static constexpr uint64_t kUsable = kWindowBits - kWordBits;
  uint64_t greatest_ = 0;  // highest accepted counter + 1 (0: none yet)
  std::array<uint64_t, kWords> ring_{};
};

}  // namespace copse::wireguard
