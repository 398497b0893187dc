// CUBIC congestion control (RFC 9438), in bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "copse/base/context.hpp"

namespace copse::netstack {

class Cubic {
 public:
  // cwnd after an ACK of acked bytes outside recovery.
  uint32_t OnAck(uint32_t cwnd, uint32_t ssthresh, uint32_t acked, uint32_t mss, Duration srtt, Time now);
  // The new ssthresh when a loss is detected with the current cwnd.
  uint32_t OnLoss(uint32_t cwnd, uint32_t mss);
  // A retransmission timeout: the epoch starts over.
  void OnTimeout() { epoch_.reset(); }

 private:
  double w_max_ = 0;       // cwnd (segments) just before the last reduction
  double k_ = 0;           // seconds to get back to w_max_
  double w_est_ = 0;       // Reno-friendly estimate (segments)
  double acked_frac_ = 0;  // fractional segments for congestion avoidance
  double cwnd_epoch_ = 0;
  std::optional<Time> epoch_;
};

}  // namespace copse::netstack
