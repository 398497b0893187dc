#include "copse/netstack/tcp_hystart.hpp"

#include <algorithm>

namespace copse::netstack {

uint32_t HyStart::OnAck(uint32_t acked, Duration rtt, bool round_start, uint32_t mss) {
  if (phase_ == Phase::Done) return 0;
  if (round_start) {
    last_round_min_rtt_ = current_round_min_rtt_;
    current_round_min_rtt_ = Duration::max();
    rtt_sample_count_ = 0;
    if (phase_ == Phase::Css && ++css_rounds_ >= kCssRounds) {
      phase_ = Phase::Done;
      return 0;
    }
  }
  if (rtt > Duration::zero()) {
    current_round_min_rtt_ = std::min(current_round_min_rtt_, rtt);
    ++rtt_sample_count_;
  }
  uint32_t growth = paced_ ? acked : std::min(acked, kUnpacedAckLimit * mss);
  bool enough = rtt_sample_count_ >= kNRttSample && current_round_min_rtt_ != Duration::max();
  if (phase_ == Phase::SlowStart) {
    if (enough && last_round_min_rtt_ != Duration::max()) {
      Duration thresh = std::clamp(last_round_min_rtt_ / kMinRttDivisor, kMinRttThresh, kMaxRttThresh);
      if (current_round_min_rtt_ >= last_round_min_rtt_ + thresh) {
        css_baseline_min_rtt_ = current_round_min_rtt_;
        phase_ = Phase::Css;
        css_rounds_ = 0;
      }
    }
    return growth;
  }
  // Conservative Slow Start.
  if (enough && current_round_min_rtt_ < css_baseline_min_rtt_) {
    // The RTT came back down: the rise was not a queue building.
    css_baseline_min_rtt_ = Duration::max();
    phase_ = Phase::SlowStart;
    return growth;
  }
  return growth / kCssGrowthDivisor;
}

}  // namespace copse::netstack
