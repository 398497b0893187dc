// CUBIC congestion control (RFC 9438), in bytes: Cubic is the window's
// curve; CubicControl puts it behind the congestion-control interface with
// slow start (HyStart++ for the first one), loss and timeout responses,
// and optional pacing at a multiple of cwnd / srtt.
#pragma once

#include <cstdint>
#include <optional>

#include "copse/base/context.hpp"
#include "copse/netstack/tcp_cc.hpp"
#include "copse/netstack/tcp_hystart.hpp"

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

class CubicControl final : public CongestionControl {
 public:
  // Pacing gains over cwnd / srtt, in slow start and after it.
  static constexpr double kSlowStartPacingGain = 2.0;
  static constexpr double kAvoidancePacingGain = 1.2;

  CubicControl(const CcInit& init, bool paced);

  void OnAck(const AckEvent& ack) override;
  void OnPacketLost(const LostPacket&, Time) override {}
  void OnEnterRecovery(uint32_t outstanding, Time now) override;
  void OnExitRecovery(bool after_timeout, Time now) override;
  void OnRto(uint32_t outstanding, bool first, Time now) override;
  void OnTransmit(uint32_t, bool, Time) override {}

  uint32_t cwnd() const override { return cwnd_; }
  uint32_t ssthresh() const override { return ssthresh_; }
  double pacing_rate() const override { return pacing_rate_; }
  uint32_t send_quantum() const override { return SendQuantumFor(pacing_rate_, mss_); }
  bool holding_inflight() const override { return false; }
  const HyStart& hystart() const { return hystart_; }

 private:
  void UpdatePacingRate(Duration srtt);

  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;
  bool paced_;
  double pacing_rate_ = 0;
  uint64_t next_round_delivered_ = 0;
  Cubic cubic_;
  HyStart hystart_;
};

}  // namespace copse::netstack
