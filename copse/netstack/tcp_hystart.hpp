// HyStart++ (RFC 9406): slow start that watches the round's minimum RTT
// and, when it rises by more than a threshold, grows four times slower
// (Conservative Slow Start) for a few rounds before leaving slow start, or
// goes back to slow start if the RTT falls again (the rise was noise).
//
// A value owned by the CUBIC control of one connection, used for the
// connection's first slow start only.
#pragma once

#include <cstdint>

#include "copse/base/context.hpp"

namespace copse::netstack {

class HyStart {
 public:
  static constexpr Duration kMinRttThresh = std::chrono::milliseconds(4);
  static constexpr Duration kMaxRttThresh = std::chrono::milliseconds(16);
  static constexpr int kMinRttDivisor = 8;
  static constexpr int kNRttSample = 8;
  static constexpr int kCssGrowthDivisor = 4;
  static constexpr int kCssRounds = 5;
  // Most segments of growth per ACK without pacing (with pacing: no limit).
  static constexpr uint32_t kUnpacedAckLimit = 8;

  enum class Phase : uint8_t { SlowStart, Css, Done };

  explicit HyStart(bool paced) : paced_(paced) {}

  // The cwnd growth in bytes for an ACK of acked bytes in slow start.
  // round_start: this ACK begins a new round; rtt: its sample (zero: none).
  // After the last CSS round phase() is Done: slow start is over.
  uint32_t OnAck(uint32_t acked, Duration rtt, bool round_start, uint32_t mss);
  // Loss or a timeout: slow start ends the usual way.
  void Stop() { phase_ = Phase::Done; }
  Phase phase() const { return phase_; }

 private:
  bool paced_;
  Phase phase_ = Phase::SlowStart;
  Duration last_round_min_rtt_ = Duration::max();
  Duration current_round_min_rtt_ = Duration::max();
  Duration css_baseline_min_rtt_ = Duration::max();
  int rtt_sample_count_ = 0;
  int css_rounds_ = 0;
};

}  // namespace copse::netstack
