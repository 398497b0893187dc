#include "copse/netstack/tcp_cubic.hpp"

#include <algorithm>
#include <cmath>

namespace copse::netstack {
namespace {
constexpr double kC = 0.4;
constexpr double kBeta = 0.7;
// Reno-friendly additive increase that matches CUBIC's beta (RFC 9438 4.3).
constexpr double kAlpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
}  // namespace

uint32_t Cubic::OnAck(uint32_t cwnd, uint32_t ssthresh, uint32_t acked, uint32_t mss, Duration srtt,
                      Time now) {
  if (cwnd < ssthresh) {
    // Slow start, with appropriate byte counting capped at 2 segments per ACK.
    uint64_t next = uint64_t(cwnd) + std::min<uint32_t>(acked, 2 * mss);
    return uint32_t(std::min<uint64_t>(next, UINT32_MAX / 2));
  }
  double seg = double(cwnd) / mss;
  if (!epoch_) {
    epoch_ = now;
    cwnd_epoch_ = seg;
    if (w_max_ < seg) {
      // No reduction to recover from yet: the curve starts at its plateau.
      w_max_ = seg;
      k_ = 0;
    } else {
      k_ = std::cbrt((w_max_ - seg) / kC);
    }
    w_est_ = seg;
    acked_frac_ = 0;
  }
  double t = std::chrono::duration<double>(now - *epoch_).count();
  double rtt = std::max(std::chrono::duration<double>(srtt).count(), 0.001);
  // The window one RTT ahead on the cubic curve.
  double d = t + rtt - k_;
  double target = kC * d * d * d + w_max_;
  target = std::clamp(target, seg, 1.5 * seg);

  double acked_seg = double(acked) / mss;
  w_est_ += kAlpha * acked_seg / std::max(w_est_, 1.0);

  double next;
  if (w_est_ > target) {
    next = w_est_;  // Reno-friendly region
  } else {
    next = seg + acked_seg * (target - seg) / seg;
  }
  double bytes = std::min(next * mss, double(UINT32_MAX / 2));
  return std::max<uint32_t>(uint32_t(bytes), cwnd);
}

uint32_t Cubic::OnLoss(uint32_t cwnd, uint32_t mss) {
  double seg = double(cwnd) / mss;
  // Fast convergence: give up bandwidth to newer flows when still below w_max.
  if (seg < w_max_) {
    w_max_ = seg * (1.0 + kBeta) / 2.0;
  } else {
    w_max_ = seg;
  }
  epoch_.reset();
  double ss = std::max(seg * kBeta, 2.0);
  return uint32_t(ss * mss);
}

CubicControl::CubicControl(const CcInit& init, bool paced)
    : mss_(init.mss), cwnd_(init.initial_cwnd), paced_(paced), hystart_(paced) {
  UpdatePacingRate(init.srtt);
}

void CubicControl::OnAck(const AckEvent& ack) {
  if (!ack.in_recovery) {
    if (cwnd_ < ssthresh_ && ssthresh_ == UINT32_MAX && hystart_.phase() != HyStart::Phase::Done) {
      // The first slow start: HyStart++ decides how fast, and when it ends.
      bool round_start = ack.rs.has_data && ack.rs.prior_delivered >= next_round_delivered_;
      if (round_start) next_round_delivered_ = ack.delivered;
      uint64_t next = uint64_t(cwnd_) + hystart_.OnAck(std::max<uint32_t>(ack.newly_acked, 1), ack.rtt, round_start, mss_);
      cwnd_ = uint32_t(std::min<uint64_t>(next, UINT32_MAX / 2));
      if (hystart_.phase() == HyStart::Phase::Done) ssthresh_ = cwnd_;
    } else if (ack.cwnd_limited || cwnd_ < ssthresh_) {
      cwnd_ = cubic_.OnAck(cwnd_, ssthresh_, std::max<uint32_t>(ack.newly_acked, 1), mss_, ack.srtt, ack.now);
    }
  }
  UpdatePacingRate(ack.srtt);
}

void CubicControl::OnEnterRecovery(uint32_t outstanding, Time now) {
  hystart_.Stop();
  ssthresh_ = cubic_.OnLoss(std::min(cwnd_, outstanding), mss_);
  cwnd_ = ssthresh_;
}

// After a timeout slow start takes the window back up to ssthresh itself.
void CubicControl::OnExitRecovery(bool after_timeout, Time now) {
  if (!after_timeout) cwnd_ = std::max<uint32_t>(ssthresh_, 2 * mss_);
}

void CubicControl::OnRto(uint32_t outstanding, bool first, Time now) {
  hystart_.Stop();
  if (first) ssthresh_ = cubic_.OnLoss(std::min(cwnd_, outstanding), mss_);
  cubic_.OnTimeout();
  cwnd_ = mss_;
}

void CubicControl::UpdatePacingRate(Duration srtt) {
  if (!paced_ || srtt <= Duration::zero()) return;
  double gain = cwnd_ < ssthresh_ ? kSlowStartPacingGain : kAvoidancePacingGain;
  pacing_rate_ = gain * double(cwnd_) / std::chrono::duration<double>(srtt).count();
}

}  // namespace copse::netstack
