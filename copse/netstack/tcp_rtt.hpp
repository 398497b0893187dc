// The sender's round-trip estimate and the retransmission timeout drawn
// from it (RFC 6298): a value type, fed samples, asked for the timeout.
#pragma once

#include <algorithm>
#include <chrono>

#include "copse/base/context.hpp"

namespace copse::netstack {

class RttEstimator {
 public:
  // One measured round trip; a non-positive one counts as 1 ms (a clock
  // too coarse to see it).
  void Sample(Duration r) {
    if (r <= Duration::zero()) r = std::chrono::milliseconds(1);
    if (srtt_ == Duration::zero()) {
      srtt_ = r;
      rttvar_ = r / 2;
    } else {
      Duration err = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (rttvar_ * 3 + err) / 4;
      srtt_ = (srtt_ * 7 + r) / 8;
    }
  }

  bool has_sample() const { return srtt_ != Duration::zero(); }
  // Zero until the first sample.
  Duration srtt() const { return srtt_; }
  Duration rttvar() const { return rttvar_; }

  // SRTT + max(min, 4 RTTVAR), at most max: the floor bounds the variance
  // term, as Linux does, not the sum (RFC 6298's form), so a long path with
  // a steady RTT (160 ms of it: a timeout at 200 ms) does not time out
  // spuriously as soon as a queue adds a quarter to its round trip. Before
  // any sample: the current timeout (it may have backed off) but at least
  // the initial one.
  Duration Rto(Duration current, Duration initial, Duration min, Duration max) const {
    if (!has_sample()) return std::max(current, initial);
    return std::min<Duration>(srtt_ + std::max<Duration>(min, rttvar_ * 4), max);
  }

 private:
  Duration srtt_{};
  Duration rttvar_{};
};

}  // namespace copse::netstack
