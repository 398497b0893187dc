// BBR congestion control (version 3): a model of the path (the maximum
// delivery rate, the minimum RTT, and the inflight bounds that loss
// revealed) built from rate samples, and a state machine that probes it:
// Startup, Drain, ProbeBW (DOWN, CRUISE, REFILL, UP) and ProbeRTT. The
// model sets the pacing rate and the window.
//
// A sans-I/O value owned by one connection, driven by its events (see
// tcp_cc.hpp). Bytes, bytes per second, and the connection's clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "copse/netstack/tcp_cc.hpp"

namespace copse::netstack {

enum class BbrState : uint8_t { Startup, Drain, ProbeBwDown, ProbeBwCruise, ProbeBwRefill, ProbeBwUp, ProbeRtt };
const char* BbrStateName(BbrState s);

class Bbr final : public CongestionControl {
 public:
  static constexpr double kStartupPacingGain = 2.77;  // 4 ln 2: doubles the rate each round
  static constexpr double kDrainPacingGain = 0.5;
  static constexpr double kDefaultCwndGain = 2.0;
  static constexpr double kLossThresh = 0.02;
  static constexpr double kBeta = 0.7;
  static constexpr double kHeadroom = 0.15;
  static constexpr double kPacingMargin = 0.01;
  static constexpr Duration kMinRttFilterLen = std::chrono::seconds(10);
  static constexpr Duration kProbeRttInterval = std::chrono::seconds(5);
  static constexpr Duration kProbeRttDuration = std::chrono::milliseconds(200);
  static constexpr double kProbeRttCwndGain = 0.5;
  static constexpr int kStartupFullLossCount = 6;

  explicit Bbr(const CcInit& init);

  void OnAck(const AckEvent& ack) override;
  void OnPacketLost(const LostPacket& p, Time now) override;
  void OnEnterRecovery(uint32_t outstanding, Time now) override;
  void OnExitRecovery(bool after_timeout, Time now) override;
  void OnRto(uint32_t outstanding, bool first, Time now) override;
  void OnTransmit(uint32_t inflight, bool app_limited, Time now) override;

  uint32_t cwnd() const override { return cwnd_; }
  uint32_t ssthresh() const override { return UINT32_MAX; }
  double pacing_rate() const override { return pacing_rate_; }
  uint32_t send_quantum() const override { return send_quantum_; }
  bool holding_inflight() const override { return state_ == BbrState::ProbeRtt; }

  // The model, for tests and figures.
  BbrState state() const { return state_; }
  double max_bw() const { return std::max(max_bw_[0], max_bw_[1]); }
  double bw() const { return bw_; }
  Duration min_rtt() const { return min_rtt_; }
  bool full_bw_reached() const { return full_bw_reached_; }
  uint64_t inflight_longterm() const { return inflight_longterm_; }
  uint64_t round_count() const { return round_count_; }

 private:
  enum class AckPhase : uint8_t { Init, Refilling, ProbeStarting, ProbeFeedback, ProbeStopping };

  // The model and the state machine on each ACK.
  void UpdateRound();
  void UpdateLatestDeliverySignals();
  void UpdateCongestionSignals();
  void UpdateAckAggregation();
  void CheckFullBwReached();
  void CheckStartupDone();
  void CheckStartupHighLoss();
  void CheckDrainDone();
  void UpdateProbeBwCyclePhase();
  bool AdaptLongTermModel();
  void ProbeInflightLongtermUpward();
  void RaiseInflightLongtermSlope();
  bool IsTimeToProbeBw();
  bool IsTimeToCruise() const;
  bool IsTimeToGoDown();
  bool IsInflightTooHigh() const;
  // lost bytes of sent bytes: more than the loss threshold, beyond chance.
  bool LossAboveThreshold(double lost, double sent) const;
  void HandleInflightTooHigh();
  void UpdateMinRtt();
  void CheckProbeRtt();
  void HandleProbeRtt();
  void CheckProbeRttDone();
  void AdvanceLatestDeliverySignals();
  void BoundBwForModel();
  // Control parameters.
  void SetPacingRateWithGain(double gain);
  void SetSendQuantum();
  void SetCwnd();
  void BoundCwndForModel();

  void EnterStartup();
  void EnterDrain();
  void EnterProbeBw();
  void StartProbeBwDown();
  void StartProbeBwCruise();
  void StartProbeBwRefill();
  void StartProbeBwUp();
  void EnterProbeRtt();
  void ExitProbeRtt();
  void StartRound() { next_round_delivered_ = delivered_; }
  void ResetFullBw();
  void ResetCongestionSignals();
  void ResetShortTermModel();
  void SaveCwnd();
  void RestoreCwnd() { cwnd_ = std::max(cwnd_, prior_cwnd_); }
  void SaveStateUponLoss();
  void NoteLoss();
  void PickProbeWait();
  uint64_t NextRandom();

  bool IsInAProbeBwState() const;
  bool IsProbingBw() const;
  uint64_t Bdp() const;
  uint64_t BdpMultiple(double gain) const;
  uint64_t QuantizationBudget(uint64_t inflight) const;
  uint64_t Inflight(double gain) const { return QuantizationBudget(BdpMultiple(gain)); }
  uint64_t InflightWithHeadroom() const;
  uint64_t TargetInflight() const;
  uint64_t ProbeRttCwnd() const;
  uint32_t MinPipeCwnd() const { return 4 * mss_; }

  uint32_t mss_;
  uint32_t initial_cwnd_;
  uint64_t rng_;  // splitmix64 state: a connection cannot spend 2.5 kB on a Mersenne twister

  // The ACK being processed.
  RateSample rs_;
  Time now_{};
  uint32_t newly_acked_ = 0;
  uint32_t inflight_ = 0;
  uint64_t delivered_ = 0;
  Duration rtt_{};
  bool cwnd_limited_ = false;
  bool in_recovery_ = false;

  // Control parameters.
  uint32_t cwnd_;
  double pacing_rate_ = 0;
  uint32_t send_quantum_;
  double pacing_gain_ = kStartupPacingGain;
  double cwnd_gain_ = kDefaultCwndGain;

  BbrState state_ = BbrState::Startup;
  AckPhase ack_phase_ = AckPhase::Init;

  // Round counting.
  uint64_t next_round_delivered_ = 0;
  uint64_t round_count_ = 0;
  bool round_start_ = false;

  // Long-term model.
  double max_bw_[2] = {0, 0};  // the previous and the current ProbeBW cycle
  double bw_ = 0;
  Duration min_rtt_ = Duration::max();
  Time min_rtt_stamp_{};
  Duration probe_rtt_min_delay_ = Duration::max();
  Time probe_rtt_min_stamp_{};
  bool probe_rtt_expired_ = false;
  uint64_t inflight_longterm_ = UINT64_MAX;
  // Short-term model (loss in this cycle).
  double bw_shortterm_ = 0;  // 0 stands for no bound
  uint64_t inflight_shortterm_ = UINT64_MAX;
  double bw_latest_ = 0;
  uint64_t inflight_latest_ = 0;
  uint64_t loss_round_delivered_ = 0;
  bool loss_round_start_ = false;
  bool is_loss_in_round_ = false;
  // Losses of the current round, for leaving Startup on loss and for telling
  // congestion from random loss; delivered_ when the round began.
  uint64_t lost_in_round_ = 0;
  uint64_t round_start_delivered_ = 0;
  uint64_t delivered_in_round_ = 0;  // over the round that just ended
  int loss_events_in_round_ = 0;
  uint64_t recovery_round_ = 0;

  // Aggregation.
  Time extra_acked_interval_start_{};
  uint64_t extra_acked_delivered_ = 0;
  uint64_t extra_acked_[2] = {0, 0};
  uint64_t extra_acked_round_ = 0;  // round that started the current slot
  int extra_acked_slot_ = 0;

  // Startup.
  bool full_bw_reached_ = false;
  bool full_bw_now_ = false;
  double full_bw_ = 0;
  int full_bw_count_ = 0;
  uint64_t drain_start_round_ = 0;

  // ProbeBW.
  bool is_bw_probe_sample_ = false;
  uint64_t bw_probe_up_acked_ = 0;
  uint64_t probe_up_acked_per_inc_ = UINT64_MAX;
  int bw_probe_up_rounds_ = 0;
  uint64_t rounds_since_probe_up_ = 0;
  Duration bw_probe_wait_{};
  Time cycle_stamp_{};
  bool prev_probe_too_high_ = false;
  bool prev_probe_precautionary_ = false;

  // ProbeRTT and idle restart.
  std::optional<Time> probe_rtt_done_stamp_;
  bool probe_rtt_round_done_ = false;
  bool idle_restart_ = false;
  uint32_t prior_cwnd_ = 0;
};

}  // namespace copse::netstack
