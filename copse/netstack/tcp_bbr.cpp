#include "copse/netstack/tcp_bbr.hpp"

#include <algorithm>
#include <cmath>

namespace copse::netstack {
namespace {

constexpr uint64_t kInfinity = UINT64_MAX;
// Rounds per slot of the two-slot aggregation filter after Startup (10 in all).
constexpr uint64_t kExtraAckedSlotRounds = 5;

double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const char* BbrStateName(BbrState s) {
  switch (s) {
    case BbrState::Startup: return "Startup";
    case BbrState::Drain: return "Drain";
    case BbrState::ProbeBwDown: return "ProbeBW_DOWN";
    case BbrState::ProbeBwCruise: return "ProbeBW_CRUISE";
    case BbrState::ProbeBwRefill: return "ProbeBW_REFILL";
    case BbrState::ProbeBwUp: return "ProbeBW_UP";
    case BbrState::ProbeRtt: return "ProbeRTT";
  }
  return "?";
}

Bbr::Bbr(const CcInit& init)
    : mss_(init.mss), initial_cwnd_(init.initial_cwnd), rng_(init.seed), cwnd_(init.initial_cwnd) {
  send_quantum_ = 2 * mss_;
  if (init.srtt > Duration::zero()) min_rtt_ = init.srtt;
  min_rtt_stamp_ = probe_rtt_min_stamp_ = init.now;
  probe_rtt_min_delay_ = min_rtt_;
  extra_acked_interval_start_ = init.now;
  now_ = init.now;
  // The first rate: the initial window over the handshake's RTT.
  Duration rtt = init.srtt > Duration::zero() ? init.srtt : std::chrono::milliseconds(1);
  pacing_rate_ = kStartupPacingGain * double(initial_cwnd_) / Secs(rtt);
  EnterStartup();
}

// ---------------------------------------------------------------- events

void Bbr::OnAck(const AckEvent& ack) {
  rs_ = ack.rs;
  now_ = ack.now;
  newly_acked_ = ack.newly_acked;
  inflight_ = ack.inflight;
  delivered_ = ack.delivered;
  rtt_ = ack.rtt;
  cwnd_limited_ = ack.cwnd_limited;
  in_recovery_ = ack.in_recovery;

  UpdateLatestDeliverySignals();
  UpdateCongestionSignals();
  UpdateAckAggregation();
  CheckFullBwReached();
  CheckStartupDone();
  CheckDrainDone();
  UpdateProbeBwCyclePhase();
  UpdateMinRtt();
  CheckProbeRtt();
  AdvanceLatestDeliverySignals();
  BoundBwForModel();

  SetPacingRateWithGain(pacing_gain_);
  SetSendQuantum();
  SetCwnd();
}

void Bbr::OnPacketLost(const LostPacket& p, Time now) {
  now_ = now;
  NoteLoss();
  lost_in_round_ += p.size;
  ++loss_events_in_round_;
  if (!is_bw_probe_sample_) return;  // not sent while probing
  rs_.tx_in_flight = p.tx_in_flight;
  rs_.lost = p.lost;
  rs_.is_app_limited = p.is_app_limited;
  if (IsInflightTooHigh()) {
    // Where, within this segment, the loss rate crossed the threshold.
    double inflight_prev = double(p.tx_in_flight) - p.size;
    double lost_prev = double(p.lost) - p.size;
    double lost_prefix = (kLossThresh * inflight_prev - lost_prev) / (1 - kLossThresh);
    rs_.tx_in_flight = uint32_t(std::max(0.0, inflight_prev + lost_prefix));
    HandleInflightTooHigh();
  }
}

void Bbr::OnEnterRecovery(uint32_t, Time now) {
  now_ = now;
  SaveCwnd();
  in_recovery_ = true;
  recovery_round_ = round_count_;
}

// Either way the window goes back to the last one known good (the model
// bounds it again on the next ACK).
void Bbr::OnExitRecovery(bool, Time now) {
  now_ = now;
  in_recovery_ = false;
  RestoreCwnd();
}

void Bbr::OnRto(uint32_t, bool first, Time now) {
  now_ = now;
  if (first) SaveCwnd();
  NoteLoss();
  // Everything outstanding is taken as lost: one segment may go.
  cwnd_ = mss_;
}

void Bbr::OnTransmit(uint32_t inflight, bool app_limited, Time now) {
  now_ = now;
  // Restarting from idle: go at the estimated rate, not a probing one.
  if (inflight == 0 && app_limited) {
    idle_restart_ = true;
    extra_acked_interval_start_ = now;
    if (IsInAProbeBwState()) {
      SetPacingRateWithGain(1.0);
    } else if (state_ == BbrState::ProbeRtt) {
      CheckProbeRttDone();
    }
  }
}

// ---------------------------------------------------------------- model

void Bbr::UpdateRound() {
  if (rs_.has_data && rs_.prior_delivered >= next_round_delivered_) {
    StartRound();
    ++round_count_;
    ++rounds_since_probe_up_;
    round_start_ = true;
  } else {
    round_start_ = false;
  }
}

void Bbr::UpdateLatestDeliverySignals() {
  loss_round_start_ = false;
  bw_latest_ = std::max(bw_latest_, rs_.delivery_rate);
  inflight_latest_ = std::max(inflight_latest_, rs_.delivered);
  if (rs_.has_data && rs_.prior_delivered >= loss_round_delivered_) {
    loss_round_delivered_ = delivered_;
    loss_round_start_ = true;
    delivered_in_round_ = delivered_ - round_start_delivered_;
    round_start_delivered_ = delivered_;
  }
}

void Bbr::UpdateCongestionSignals() {
  // The max filter of delivery rates, over this and the previous cycle.
  UpdateRound();
  if (rs_.delivery_rate > 0 && (rs_.delivery_rate >= max_bw() || !rs_.is_app_limited)) {
    max_bw_[1] = std::max(max_bw_[1], rs_.delivery_rate);
  }
  if (!loss_round_start_) return;
  // Once per round: losses lower the short-term model when not probing, if
  // the round lost more than the threshold. Random loss below it (a lossy
  // radio link, a relay's drops) is no sign of a full queue: cutting the
  // model for it each round would hold a long path far below its rate.
  const bool congested = LossAboveThreshold(double(lost_in_round_), double(delivered_in_round_ + lost_in_round_));
  if (!IsProbingBw() && is_loss_in_round_ && congested) {
    if (bw_shortterm_ == 0) bw_shortterm_ = max_bw();
    if (inflight_shortterm_ == kInfinity) inflight_shortterm_ = cwnd_;
    bw_shortterm_ = std::max(bw_latest_, kBeta * bw_shortterm_);
    inflight_shortterm_ = std::max<uint64_t>(inflight_latest_, uint64_t(kBeta * double(inflight_shortterm_)));
  }
  is_loss_in_round_ = false;
}

void Bbr::UpdateAckAggregation() {
  double expected = bw_ * Secs(now_ - extra_acked_interval_start_);
  if (double(extra_acked_delivered_) <= expected) {
    extra_acked_delivered_ = 0;
    extra_acked_interval_start_ = now_;
    expected = 0;
  }
  extra_acked_delivered_ += newly_acked_;
  double extra = std::min(double(extra_acked_delivered_) - expected, double(cwnd_));
  uint64_t slot_rounds = full_bw_reached_ ? kExtraAckedSlotRounds : 1;
  if (round_start_ && round_count_ >= extra_acked_round_ + slot_rounds) {
    extra_acked_round_ = round_count_;
    extra_acked_slot_ ^= 1;
    extra_acked_[extra_acked_slot_] = 0;
  }
  extra_acked_[extra_acked_slot_] = std::max(extra_acked_[extra_acked_slot_], uint64_t(std::max(extra, 0.0)));
}

void Bbr::CheckFullBwReached() {
  if (full_bw_now_ || !round_start_ || rs_.is_app_limited) return;
  if (rs_.delivery_rate >= full_bw_ * 1.25) {
    ResetFullBw();
    full_bw_ = rs_.delivery_rate;
    return;
  }
  ++full_bw_count_;
  full_bw_now_ = full_bw_count_ >= 3;
  if (full_bw_now_) full_bw_reached_ = true;
}

void Bbr::CheckStartupDone() {
  CheckStartupHighLoss();
  if (state_ == BbrState::Startup && full_bw_reached_) EnterDrain();
}

// Startup ends on loss when a full round in recovery lost more than the
// threshold, in several separate places (one burst is not the bottleneck).
void Bbr::CheckStartupHighLoss() {
  if (!loss_round_start_) return;
  uint64_t lost = lost_in_round_;
  int events = loss_events_in_round_;
  lost_in_round_ = 0;
  loss_events_in_round_ = 0;
  if (state_ != BbrState::Startup || !in_recovery_ || round_count_ <= recovery_round_) return;
  if (events < kStartupFullLossCount || !LossAboveThreshold(double(lost), double(inflight_latest_ + lost))) return;
  full_bw_reached_ = true;
  inflight_longterm_ = std::max(Bdp(), inflight_latest_);
}

void Bbr::CheckDrainDone() {
  if (state_ == BbrState::Drain && (inflight_ <= Inflight(1.0) || round_count_ > drain_start_round_ + 3)) {
    EnterProbeBw();
  }
}

void Bbr::UpdateProbeBwCyclePhase() {
  if (!full_bw_reached_) return;
  if (AdaptLongTermModel()) return;
  switch (state_) {
    case BbrState::ProbeBwDown:
      if (IsTimeToProbeBw()) return;
      if (IsTimeToCruise()) StartProbeBwCruise();
      break;
    case BbrState::ProbeBwCruise:
      IsTimeToProbeBw();
      break;
    case BbrState::ProbeBwRefill:
      // One round of refilling, then probe.
      if (round_start_) {
        is_bw_probe_sample_ = true;
        StartProbeBwUp();
      }
      break;
    case BbrState::ProbeBwUp:
      if (IsTimeToGoDown()) {
        prev_probe_too_high_ = false;
        StartProbeBwDown();
      }
      break;
    default:
      break;
  }
}

bool Bbr::AdaptLongTermModel() {
  if (ack_phase_ == AckPhase::ProbeStarting && round_start_) ack_phase_ = AckPhase::ProbeFeedback;
  if (ack_phase_ == AckPhase::ProbeStopping && round_start_) {
    // The samples of the last probe are in: the filter moves a cycle on.
    is_bw_probe_sample_ = false;
    ack_phase_ = AckPhase::Init;
    if (IsInAProbeBwState() && !rs_.is_app_limited && max_bw_[1] > 0) {
      max_bw_[0] = max_bw_[1];
      max_bw_[1] = 0;
    }
    if (IsInAProbeBwState() && prev_probe_precautionary_ && !prev_probe_too_high_) {
      StartProbeBwRefill();
      return true;
    }
  }
  if (IsInflightTooHigh()) return false;
  if (inflight_longterm_ == kInfinity) return false;
  if (rs_.tx_in_flight > inflight_longterm_) inflight_longterm_ = rs_.tx_in_flight;
  if (state_ == BbrState::ProbeBwUp) ProbeInflightLongtermUpward();
  return false;
}

void Bbr::ProbeInflightLongtermUpward() {
  if (!cwnd_limited_ || cwnd_ < inflight_longterm_) return;  // not using the bound: do not grow it
  bw_probe_up_acked_ += newly_acked_;
  if (bw_probe_up_acked_ >= probe_up_acked_per_inc_) {
    uint64_t delta = bw_probe_up_acked_ / probe_up_acked_per_inc_;
    bw_probe_up_acked_ -= delta * probe_up_acked_per_inc_;
    inflight_longterm_ += delta * mss_;
  }
  if (round_start_) RaiseInflightLongtermSlope();
}

void Bbr::RaiseInflightLongtermSlope() {
  uint64_t growth_this_round = uint64_t(1) << bw_probe_up_rounds_;
  bw_probe_up_rounds_ = std::min(bw_probe_up_rounds_ + 1, 30);
  probe_up_acked_per_inc_ = std::max<uint64_t>(cwnd_ / growth_this_round, mss_);
}

bool Bbr::IsTimeToProbeBw() {
  // Wall clock (2-3 s) or, for small windows, as often as Reno would probe.
  uint64_t reno_rounds = std::min<uint64_t>(TargetInflight() / mss_, 63);
  if (now_ > cycle_stamp_ + bw_probe_wait_ || rounds_since_probe_up_ >= reno_rounds) {
    StartProbeBwRefill();
    return true;
  }
  return false;
}

bool Bbr::IsTimeToCruise() const {
  if (inflight_ > InflightWithHeadroom()) return false;
  return inflight_ <= Inflight(1.0);
}

bool Bbr::IsTimeToGoDown() {
  if (prev_probe_too_high_ && inflight_ >= inflight_longterm_) {
    prev_probe_precautionary_ = true;
    return true;
  }
  if (cwnd_limited_ && cwnd_ >= inflight_longterm_) {
    ResetFullBw();  // the bound, not the path, limits the rate
    full_bw_ = rs_.delivery_rate;
  } else if (full_bw_now_) {
    return true;
  }
  return false;
}

bool Bbr::IsInflightTooHigh() const {
  // Without SACK one loss per round is all a sender sees; the stack always
  // offers SACK, so the rate test is the one that matters.
  return LossAboveThreshold(double(rs_.lost), double(rs_.tx_in_flight));
}

// Random loss just under the threshold puts a few segments more than the
// threshold's share into one flight often (2 of 100 at 1% one time in
// four), and each lost segment tests its own flight: counted plainly, 1%
// of random loss ends Startup early and cuts the long-term bound at every
// probe, which a long path then takes minutes to regain. A loss counts as
// above the threshold once it exceeds it by two standard deviations of
// the number of losses the threshold itself would give (Poisson, counted
// in segments); a queue's overflow loses far more than that at once.
bool Bbr::LossAboveThreshold(double lost, double sent) const {
  const double expected = kLossThresh * sent;
  return lost > expected + 2 * std::sqrt(expected * double(mss_));
}

void Bbr::HandleInflightTooHigh() {
  prev_probe_too_high_ = true;
  is_bw_probe_sample_ = false;  // one response per probe
  if (!rs_.is_app_limited) {
    inflight_longterm_ = std::max<uint64_t>(rs_.tx_in_flight, uint64_t(double(TargetInflight()) * kBeta));
  }
  if (state_ == BbrState::ProbeBwUp) StartProbeBwDown();
}

void Bbr::UpdateMinRtt() {
  probe_rtt_expired_ = now_ > probe_rtt_min_stamp_ + kProbeRttInterval;
  if (rtt_ > Duration::zero() && (rtt_ < probe_rtt_min_delay_ || probe_rtt_expired_)) {
    probe_rtt_min_delay_ = rtt_;
    probe_rtt_min_stamp_ = now_;
  }
  bool min_rtt_expired = now_ > min_rtt_stamp_ + kMinRttFilterLen;
  if (probe_rtt_min_delay_ < min_rtt_ || min_rtt_expired) {
    min_rtt_ = probe_rtt_min_delay_;
    min_rtt_stamp_ = probe_rtt_min_stamp_;
  }
}

void Bbr::CheckProbeRtt() {
  if (state_ != BbrState::ProbeRtt && probe_rtt_expired_ && !idle_restart_) {
    EnterProbeRtt();
    SaveCwnd();
    probe_rtt_done_stamp_.reset();
    ack_phase_ = AckPhase::ProbeStopping;
    StartRound();
  }
  if (state_ == BbrState::ProbeRtt) HandleProbeRtt();
  if (rs_.delivered > 0) idle_restart_ = false;
}

void Bbr::HandleProbeRtt() {
  if (!probe_rtt_done_stamp_ && inflight_ <= ProbeRttCwnd()) {
    // Hold the low inflight for a while and for at least a round.
    probe_rtt_done_stamp_ = now_ + kProbeRttDuration;
    probe_rtt_round_done_ = false;
    StartRound();
  } else if (probe_rtt_done_stamp_) {
    if (round_start_) probe_rtt_round_done_ = true;
    if (probe_rtt_round_done_) CheckProbeRttDone();
  }
}

void Bbr::CheckProbeRttDone() {
  if (probe_rtt_done_stamp_ && now_ > *probe_rtt_done_stamp_) {
    probe_rtt_min_stamp_ = now_;  // the next ProbeRTT is due an interval from now
    RestoreCwnd();
    ExitProbeRtt();
  }
}

void Bbr::AdvanceLatestDeliverySignals() {
  if (loss_round_start_) {
    bw_latest_ = rs_.delivery_rate;
    inflight_latest_ = rs_.delivered;
  }
}

void Bbr::BoundBwForModel() { bw_ = bw_shortterm_ > 0 ? std::min(max_bw(), bw_shortterm_) : max_bw(); }

// ---------------------------------------------------------------- control

void Bbr::SetPacingRateWithGain(double gain) {
  double rate = gain * bw_ * (1.0 - kPacingMargin);
  if (full_bw_reached_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr::SetSendQuantum() { send_quantum_ = SendQuantumFor(pacing_rate_, mss_); }

void Bbr::SetCwnd() {
  uint64_t max_inflight = BdpMultiple(cwnd_gain_);
  max_inflight += std::max(extra_acked_[0], extra_acked_[1]);
  max_inflight = QuantizationBudget(max_inflight);
  uint64_t cwnd = cwnd_;
  if (full_bw_reached_) {
    cwnd = std::min(cwnd + newly_acked_, max_inflight);
  } else if (cwnd < max_inflight || delivered_ < initial_cwnd_) {
    cwnd += newly_acked_;
  }
  cwnd = std::max<uint64_t>(cwnd, MinPipeCwnd());
  if (state_ == BbrState::ProbeRtt) cwnd = std::min(cwnd, ProbeRttCwnd());
  cwnd_ = uint32_t(std::min<uint64_t>(cwnd, UINT32_MAX / 2));
  BoundCwndForModel();
}

void Bbr::BoundCwndForModel() {
  uint64_t cap = kInfinity;
  if (IsInAProbeBwState() && state_ != BbrState::ProbeBwCruise) {
    cap = inflight_longterm_;
  } else if (state_ == BbrState::ProbeRtt || state_ == BbrState::ProbeBwCruise) {
    cap = InflightWithHeadroom();
  }
  cap = std::min(cap, inflight_shortterm_);
  cap = std::max<uint64_t>(cap, MinPipeCwnd());
  cwnd_ = uint32_t(std::min<uint64_t>(cwnd_, cap));
}

// ---------------------------------------------------------------- states

void Bbr::EnterStartup() {
  state_ = BbrState::Startup;
  pacing_gain_ = kStartupPacingGain;
  cwnd_gain_ = kDefaultCwndGain;
}

void Bbr::EnterDrain() {
  state_ = BbrState::Drain;
  pacing_gain_ = kDrainPacingGain;
  cwnd_gain_ = kDefaultCwndGain;
  drain_start_round_ = round_count_;
}

void Bbr::EnterProbeBw() {
  cwnd_gain_ = kDefaultCwndGain;
  StartProbeBwDown();
}

void Bbr::StartProbeBwDown() {
  ResetCongestionSignals();
  probe_up_acked_per_inc_ = kInfinity;
  PickProbeWait();
  cycle_stamp_ = now_;
  ack_phase_ = AckPhase::ProbeStopping;
  StartRound();
  state_ = BbrState::ProbeBwDown;
  pacing_gain_ = 0.90;
  cwnd_gain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwCruise() {
  state_ = BbrState::ProbeBwCruise;
  pacing_gain_ = 1.0;
  cwnd_gain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwRefill() {
  ResetShortTermModel();
  bw_probe_up_rounds_ = 0;
  bw_probe_up_acked_ = 0;
  prev_probe_precautionary_ = false;
  ack_phase_ = AckPhase::Refilling;
  StartRound();
  state_ = BbrState::ProbeBwRefill;
  pacing_gain_ = 1.0;
  cwnd_gain_ = kDefaultCwndGain;
}

void Bbr::StartProbeBwUp() {
  ack_phase_ = AckPhase::ProbeStarting;
  StartRound();
  ResetFullBw();
  full_bw_ = rs_.delivery_rate;
  state_ = BbrState::ProbeBwUp;
  pacing_gain_ = 1.25;
  cwnd_gain_ = 2.25;
  RaiseInflightLongtermSlope();
}

void Bbr::EnterProbeRtt() {
  state_ = BbrState::ProbeRtt;
  pacing_gain_ = 1.0;
  cwnd_gain_ = kProbeRttCwndGain;
}

void Bbr::ExitProbeRtt() {
  ResetShortTermModel();
  if (full_bw_reached_) {
    StartProbeBwDown();
    StartProbeBwCruise();
  } else {
    EnterStartup();
  }
}

void Bbr::ResetFullBw() {
  full_bw_ = 0;
  full_bw_count_ = 0;
  full_bw_now_ = false;
}

void Bbr::ResetCongestionSignals() {
  is_loss_in_round_ = false;
  bw_latest_ = 0;
  inflight_latest_ = 0;
}

void Bbr::ResetShortTermModel() {
  bw_shortterm_ = 0;
  inflight_shortterm_ = kInfinity;
}

void Bbr::SaveCwnd() {
  if (!in_recovery_ && state_ != BbrState::ProbeRtt) {
    prior_cwnd_ = cwnd_;
  } else {
    prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
  }
}

void Bbr::NoteLoss() {
  if (!is_loss_in_round_) loss_round_delivered_ = delivered_;
  is_loss_in_round_ = true;
}

void Bbr::PickProbeWait() {
  rounds_since_probe_up_ = NextRandom() & 1;
  double unit = double(NextRandom() >> 11) / double(uint64_t(1) << 53);  // [0, 1)
  bw_probe_wait_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(2.0 + unit));
}

uint64_t Bbr::NextRandom() {
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// ---------------------------------------------------------------- helpers

bool Bbr::IsInAProbeBwState() const {
  return state_ == BbrState::ProbeBwDown || state_ == BbrState::ProbeBwCruise ||
         state_ == BbrState::ProbeBwRefill || state_ == BbrState::ProbeBwUp;
}

bool Bbr::IsProbingBw() const {
  return state_ == BbrState::Startup || state_ == BbrState::ProbeBwRefill || state_ == BbrState::ProbeBwUp;
}

uint64_t Bbr::Bdp() const {
  if (min_rtt_ == Duration::max()) return initial_cwnd_;
  return uint64_t(bw_ * Secs(min_rtt_));
}

uint64_t Bbr::BdpMultiple(double gain) const {
  if (min_rtt_ == Duration::max()) return initial_cwnd_;
  return uint64_t(gain * double(Bdp()));
}

uint64_t Bbr::QuantizationBudget(uint64_t inflight) const {
  // Room for a few send quanta in flight (what leaves in one burst).
  inflight = std::max<uint64_t>(inflight, 3 * uint64_t(send_quantum_));
  inflight = std::max<uint64_t>(inflight, MinPipeCwnd());
  if (state_ == BbrState::ProbeBwUp) inflight += 2 * mss_;
  return inflight;
}

uint64_t Bbr::InflightWithHeadroom() const {
  if (inflight_longterm_ == kInfinity) return kInfinity;
  uint64_t headroom = std::max<uint64_t>(mss_, uint64_t(kHeadroom * double(inflight_longterm_)));
  return std::max<uint64_t>(inflight_longterm_ > headroom ? inflight_longterm_ - headroom : 0, MinPipeCwnd());
}

uint64_t Bbr::TargetInflight() const { return std::min<uint64_t>(Bdp(), cwnd_); }

uint64_t Bbr::ProbeRttCwnd() const {
  return std::max<uint64_t>(BdpMultiple(kProbeRttCwndGain), MinPipeCwnd());
}

}  // namespace copse::netstack
