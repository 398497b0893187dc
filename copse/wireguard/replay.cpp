#include "copse/wireguard/replay.hpp"

namespace copse::wireguard {

bool ReplayWindow::Check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter + 1 > greatest_) return true;
  if (greatest_ - (counter + 1) >= kUsable) return false;
  const uint64_t word = (counter / kWordBits) % kWords;
  return (ring_[word] & (uint64_t{1} << (counter % kWordBits))) == 0;
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (!Check(counter)) return false;
  if (counter + 1 > greatest_) {
    // Clear the words that the window slides over.
    const uint64_t old_word = greatest_ == 0 ? 0 : (greatest_ - 1) / kWordBits;
    const uint64_t new_word = counter / kWordBits;
    if (greatest_ == 0) {
      ring_.fill(0);
    } else {
      uint64_t n = new_word - old_word;
      if (n > kWords) n = kWords;
      for (uint64_t i = 1; i <= n; ++i) ring_[(old_word + i) % kWords] = 0;
    }
    greatest_ = counter + 1;
  }
  ring_[(counter / kWordBits) % kWords] |= uint64_t{1} << (counter % kWordBits);
  return true;
}

void ReplayWindow::Reset() {
  greatest_ = 0;
  ring_.fill(0);
}

}  // namespace copse::wireguard
