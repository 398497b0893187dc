// Congestion control's side of the connection: the rate sampler fed by the
// send path and the ACKs, the control (CUBIC or BBR, per the stack's
// TcpConfig) told of every ACK, loss and timeout, and pacing: a segment
// leaves once the pacing schedule allows it, a send quantum at a time, and
// otherwise waits for pace_at_, the connection's one pacing timer.
#include <algorithm>

#include "copse/netstack/tcp_conn.hpp"

namespace copse::netstack {

void TcpConn::StartCongestionControl(Time now) {
  if (cc_) return;
  const auto& cfg = env_.config();
  CcInit init;
  init.mss = mss_;
  init.initial_cwnd = kInitialWindowSegments * mss_;
  init.srtt = rtt_.srtt();
  init.seed = (uint64_t(iss_) << 32) | ts_offset_;
  init.now = now;
  init.paced = cfg.cubic_pacing;
  cc_ = NewCongestionControl(cfg.congestion_control, init);
  if (rtt_.has_sample()) min_rtt_ = rtt_.srtt();
}

void TcpConn::NoteRttSample(Duration r) {
  rtt_.Sample(r);
  ack_rtt_ = std::max<Duration>(r, std::chrono::nanoseconds(1));
  min_rtt_ = std::min(min_rtt_, ack_rtt_);
}

void TcpConn::MarkLost(uint32_t from, uint32_t end, Time now) {
  if (!SeqLt(from, end)) return;
  rate_.OnLost(from, end, [&](const LostPacket& p) {
    newly_lost_ += p.size;
    cc_->OnPacketLost(p, now);
  });
}

void TcpConn::OnAckProcessed(uint64_t delivered_before, uint32_t flight_before, Time now) {
  if (!cc_) return;
  uint64_t delivered = rate_.delivered();
  RateSample rs = rate_.Generate(min_rtt_ == Duration::max() ? Duration::zero() : min_rtt_);
  if (delivered == delivered_before && newly_lost_ == 0) return;
  AckEvent ev;
  ev.now = now;
  ev.newly_acked = uint32_t(delivered - delivered_before);
  ev.newly_lost = newly_lost_;
  ev.prior_inflight = flight_before;
  ev.inflight = uint32_t(Pipe());
  ev.delivered = delivered;
  ev.rtt = ack_rtt_;
  ev.srtt = rtt_.srtt();
  ev.in_recovery = in_recovery_;
  // Held back by cwnd, or using at least half of it.
  ev.cwnd_limited = cwnd_limited_ || std::size_t(flight_before) * 2 >= cc_->cwnd();
  ev.rs = rs;
  cwnd_limited_ = false;
  cc_->OnAck(ev);
  if (cc_->holding_inflight()) rate_.MarkAppLimited(ev.inflight);
}

namespace {
Duration TimeToSend(double bytes, double rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(bytes / rate));
}
}  // namespace

double TcpConn::PacingRate() const {
  double rate = cc_ ? cc_->pacing_rate() : 0;
  // A model starved of samples never holds a segment back by more than a second.
  return rate > 0 ? std::max(rate, double(mss_)) : 0;
}

bool TcpConn::PaceAllows(Time now) {
  double rate = PacingRate();
  if (rate <= 0) return true;
  // The schedule may run ahead by one quantum, which then leaves in a burst.
  Duration ahead = TimeToSend(cc_->send_quantum(), rate);
  if (next_send_time_ <= now + ahead) return true;
  // Held back: wake when the schedule has caught up with now, and a whole
  // quantum may go, not when the next segment may (a timer per segment).
  pace_at_ = next_send_time_;
  return false;
}

void TcpConn::Paced(std::size_t bytes, Time now) {
  double rate = PacingRate();
  if (rate <= 0) return;
  // A timer that fired late may catch up by a quantum, so the lateness of
  // the system's timers does not come off the rate; idle time beyond that
  // gives no credit.
  Time from = std::max(next_send_time_, now - TimeToSend(cc_->send_quantum(), rate));
  next_send_time_ = from + TimeToSend(double(bytes), rate);
}

}  // namespace copse::netstack
