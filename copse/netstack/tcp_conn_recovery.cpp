// Loss recovery: ACK processing with the SACK scoreboard (RFC 6675), fast
// recovery, the retransmission timer and tail loss probes, and the points
// where congestion control is told of ACKs, losses and timeouts.
#include <algorithm>

#include "copse/netstack/tcp_conn.hpp"
#include "copse/netstack/tcp_sack.hpp"

namespace copse::netstack {

using std::chrono::milliseconds;

bool TcpConn::ProcessAck(const TcpSegment& seg, Time now) {
  uint32_t ack = seg.ack;
  if (SeqGt(ack, snd_nxt_)) {
    AnswerUnacceptable(seg, now);
    ++env_.counters().dropped;
    return false;
  }
  if (SeqLt(ack, snd_una_ - std::max<uint32_t>(max_snd_wnd_, 1))) {
    ChallengeAck(now);  // RFC 5961 5.2: too old to be from the peer
    ++env_.counters().dropped;
    return false;
  }
  const uint64_t delivered_before = rate_.delivered();
  const uint32_t flight_before = snd_nxt_ - snd_una_;
  ack_rtt_ = Duration::zero();
  newly_lost_ = 0;
  bool sack_news = false;
  if (sack_ok_ && seg.opts.sack_count) {
    std::size_t before = SackedBytes();
    for (uint8_t i = 0; i < seg.opts.sack_count; ++i) {
      rate_.OnDelivered(seg.opts.sack[i].left, seg.opts.sack[i].right, now);
    }
    UpdateSack(seg);
    sack_news = SackedBytes() != before;
  }

  bool wnd_changed = false;
  if (SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, ack))) {
    uint32_t w = uint32_t(seg.window) << snd_wscale_;
    wnd_changed = w != snd_wnd_;
    snd_wnd_ = w;
    max_snd_wnd_ = std::max(max_snd_wnd_, w);
    snd_wl1_ = seg.seq;
    snd_wl2_ = ack;
  }

  // A retransmission is lost too when a segment sent after it has been
  // delivered and it has not, that segment's round trip and a quarter of
  // the least one after it left (RFC 8985): it is resent by itself, the
  // others in flight left alone. Waiting for the timeout instead stalls a
  // long path for a second, and resending every hole from the first
  // doubles the repair. The loss counts in the sampler's, which BBR's loss
  // rate reads, but is no loss event of its own for the control: a
  // resend's snapshot holds recovery's small pipe and the burst it
  // repairs, so one lost resend would read as a flight mostly lost.
  if ((in_recovery_ || rto_recovery_) && rtt_.has_sample() && SeqGt(high_rxt_, SeqMax(snd_una_, ack))) {
    const Duration reorder_window = (min_rtt_ == Duration::max() ? rtt_.srtt() : min_rtt_) / 4;
    rate_.OnLostRetransmissions(SeqMax(snd_una_, ack), high_rxt_, now, reorder_window,
                                [&](uint32_t left, uint32_t right) {
                                  InsertBlock(resend_, left, right);
                                  ++env_.counters().lost_retransmits;
                                });
  }

  if (SeqGt(ack, snd_una_)) {
    OnNewAck(ack, seg, now);
  } else {
    // Only SACKed data was delivered: it still timed a round trip.
    if (rate_.ack_rtt() > Duration::zero()) NoteRttSample(rate_.ack_rtt());
    if (ack == snd_una_ && snd_nxt_ != snd_una_ && seg.payload.empty() && !seg.has(kTcpFin) &&
        (!wnd_changed || sack_news)) {
      OnDupAck(seg, now);
    }
  }

  if (persist_ && snd_wnd_ > 0) {
    persist_ = false;
    rto_at_.reset();
    rto_ = ComputeRto();
  }
  if (in_recovery_) MarkLost(SeqMax(high_rxt_, snd_una_), rxt_end_, now);
  OnAckProcessed(delivered_before, flight_before, now);
  TrySend(now);
  return true;
}

void TcpConn::UpdateSack(const TcpSegment& seg) {
  for (uint8_t i = 0; i < seg.opts.sack_count; ++i) {
    SackBlock b = seg.opts.sack[i];
    // Only blocks inside what is in flight count (RFC 2018 ignores the rest;
    // a D-SACK below snd_una_ too).
    if (!SeqLt(b.left, b.right)) continue;
    if (SeqLe(b.right, seg.ack) || SeqLe(b.right, snd_una_) || SeqGt(b.right, snd_nxt_)) continue;
    b.left = SeqMax(b.left, SeqMax(snd_una_, seg.ack));
    InsertBlock(scoreboard_, b.left, b.right);
  }
  while (scoreboard_.size() > kMaxScoreboard) scoreboard_.pop_back();
  if (in_recovery_) UpdateLost();
}

bool TcpConn::SackReneged() const {
  return !scoreboard_.empty() && scoreboard_.front().left == snd_una_ && snd_una_ != snd_nxt_;
}

std::size_t TcpConn::SackedBytes() const {
  std::size_t n = 0;
  for (const auto& b : scoreboard_) n += b.right - b.left;
  return n;
}

// Holes with at least DupThresh segments SACKed above them are lost
// (RFC 6675 IsLost); rxt_end_ moves up to the highest such point.
void TcpConn::UpdateLost() {
  std::size_t acc = 0;
  for (auto it = scoreboard_.rbegin(); it != scoreboard_.rend(); ++it) {
    acc += it->right - it->left;
    if (acc >= std::size_t(kDupThresh) * mss_) {
      rxt_end_ = SeqMax(rxt_end_, it->left);
      return;
    }
  }
}

void TcpConn::OnNewAck(uint32_t ack, const TcpSegment& seg, Time now) {
  rate_.OnDelivered(snd_una_, ack, now);
  rate_.Forget(ack);
  uint32_t data_acked = fin_sent_ && SeqGt(ack, fin_seq_) ? fin_seq_ - snd_una_ : ack - snd_una_;
  data_acked = std::min<uint32_t>(data_acked, uint32_t(snd_buf_.size()));
  snd_buf_.Consume(data_acked);
  snd_una_ = ack;
  if (SeqLt(high_rxt_, snd_una_)) high_rxt_ = snd_una_;
  while (!scoreboard_.empty() && SeqLe(scoreboard_.front().right, snd_una_)) {
    scoreboard_.erase(scoreboard_.begin());
  }
  if (!scoreboard_.empty() && SeqLt(scoreboard_.front().left, snd_una_)) {
    scoreboard_.front().left = snd_una_;
  }

  if (rate_.ack_rtt() > Duration::zero()) {
    NoteRttSample(rate_.ack_rtt());
  } else if (ts_ok_ && seg.opts.ts_ecr) {
    int32_t ms = int32_t(TsNow(now) - seg.opts.ts_ecr);
    if (ms >= 0 && ms < 60000) NoteRttSample(milliseconds(std::max(ms, 1)));
  } else if (rtt_timing_ && SeqGe(ack, rtt_seq_)) {
    rtt_timing_ = false;
    NoteRttSample(now - rtt_time_);
  }
  retries_ = 0;
  dupacks_ = 0;
  tlp_sent_ = false;
  rto_ = ComputeRto();
  // A closed stream still sending lingers for as long as the peer takes its
  // data; only one that stops making progress is given up.
  if (closed_by_user_ && linger_at_ && state_ != TcpState::TimeWait) linger_at_ = now + env_.config().fin_wait2;

  if (in_recovery_) {
    if (SeqGe(ack, recovery_point_)) {
      in_recovery_ = false;
      cc_->OnExitRecovery(false, now);
    } else if (!sack_ok_) {
      // NewReno partial ACK: the next segment is lost too.
      high_rxt_ = snd_una_;
      rxt_end_ = SeqMax(rxt_end_, snd_una_ + mss_);
    }
  } else {
    if (rto_recovery_ && SeqGe(ack, rxt_end_)) {
      rto_recovery_ = false;
      cc_->OnExitRecovery(true, now);
    }
    // SACK can show loss without three duplicate ACKs in a row.
    if (sack_ok_ && !rto_recovery_ && SeqGe(snd_una_, recovery_point_) &&
        SackedBytes() >= std::size_t(kDupThresh) * mss_) {
      EnterRecovery(now);
    }
  }

  if (snd_una_ == snd_nxt_) {
    rto_at_.reset();
    if (rto_recovery_) {
      rto_recovery_ = false;
      cc_->OnExitRecovery(true, now);
    }
  } else {
    ArmRto(now);
  }
  if (snd_buf_.empty()) ReleaseDrained(now);
  // A writer is woken once the ACKs have freed a batch of space (as much as
  // half of what is still queued, as Linux wakes one), not for each ACK:
  // what stays queued keeps the path busy until it has written again.
  if (data_acked && writable() >= snd_buf_.size() / 2) Notify();
}

void TcpConn::OnDupAck(const TcpSegment& seg, Time now) {
  if (dupacks_ < 255) ++dupacks_;
  if (in_recovery_ || rto_recovery_) return;
  if (SeqLt(snd_una_, recovery_point_)) return;  // still inside the last episode
  if (dupacks_ >= kDupThresh || (sack_ok_ && SackedBytes() >= std::size_t(kDupThresh) * mss_) ||
      (tlp_sent_ && sack_ok_ && !scoreboard_.empty())) {
    EnterRecovery(now);
  }
}

void TcpConn::EnterRecovery(Time now) {
  ++env_.counters().recoveries;
  in_recovery_ = true;
  recovery_point_ = snd_nxt_;
  uint32_t flight = snd_nxt_ - snd_una_;
  cc_->OnEnterRecovery(flight, now);
  // An episode that starts as the last one ends (the holes past its
  // recovery point already resent) goes on from where that one stopped:
  // from the left edge it resent every one of them again, in flight or not,
  // a second copy of a third of all resends at 1% of loss. Resends found
  // lost again and not yet sent stay due.
  if (!SeqGt(high_rxt_, snd_una_) || SeqGt(high_rxt_, snd_nxt_)) high_rxt_ = snd_una_;
  rxt_end_ = snd_una_ + std::min<uint32_t>(mss_, flight);
  if (sack_ok_) UpdateLost();
  rtt_timing_ = false;
}

void TcpConn::OnRto(Time now) {
  ++retries_;
  bool syn = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  int max = syn ? env_.config().syn_retries : env_.config().data_retries;
  if (retries_ > max) {
    Fail(Error("connection timed out", ErrorKind::Timeout), now);
    return;
  }
  rto_ = std::min(rto_ * 2, env_.config().rto_max);
  if (syn) {
    snd_nxt_ = iss_;
    SendSyn(now);
    return;
  }
  if (snd_una_ == snd_nxt_) return;
  ++env_.counters().timeouts;
  uint32_t flight = snd_nxt_ - snd_una_;
  // Whatever the scoreboard says, the timeout resends from the left edge
  // (RFC 2018): a scoreboard the peer reneged on would skip all of it, and
  // the timer would fire again and again with nothing to send.
  if (SackReneged()) scoreboard_.clear();
  // The losses first, judged against the window they were sent under.
  MarkLost(snd_una_, snd_nxt_, now);
  cc_->OnRto(flight, retries_ == 1 && !rto_recovery_, now);
  in_recovery_ = false;
  rto_recovery_ = true;
  high_rxt_ = snd_una_;
  resend_.clear();
  rxt_end_ = snd_nxt_;
  recovery_point_ = snd_nxt_;
  rtt_timing_ = false;
  TrySend(now);
  ArmRto(now);
}

Duration TcpConn::ComputeRto() const {
  const auto& cfg = env_.config();
  return rtt_.Rto(rto_, cfg.rto_initial, cfg.rto_min, cfg.rto_max);
}

// The retransmission timer, or before it a tail loss probe (RFC 8985 7):
// a loss at the end of a burst draws no duplicate ACKs, so after about two
// round trips one segment goes out to make the receiver report the hole.
void TcpConn::ArmRto(Time now) {
  tlp_armed_ = false;
  if (SackReneged()) {
    // Nothing the scoreboard shows is at the peer: time out soon, as Linux
    // does (half an RTT, 10 ms at least), rather than after a full RTO.
    rto_at_ = now + std::max<Duration>(rtt_.srtt() / 2, std::chrono::milliseconds(10));
    return;
  }
  if (rtt_.has_sample() && !tlp_sent_ && !in_recovery_ && !rto_recovery_ && retries_ == 0 &&
      (state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait1 ||
       state_ == TcpState::LastAck)) {
    Duration pto = rtt_.srtt() * 2;
    if (snd_nxt_ - snd_una_ <= mss_) pto += std::chrono::milliseconds(200);  // a delayed ACK may be due
    pto = std::max<Duration>(pto, std::chrono::milliseconds(10));
    if (pto < rto_) {
      rto_at_ = now + pto;
      tlp_armed_ = true;
      return;
    }
  }
  rto_at_ = now + rto_;
}

void TcpConn::SendProbe(Time now) {
  tlp_sent_ = true;
  ++env_.counters().tail_probes;
  // New data if the window allows it, else the last segment again.
  std::size_t off = snd_nxt_ - snd_una_;
  std::size_t avail = snd_buf_.size() > off ? snd_buf_.size() - off : 0;
  uint32_t wnd_end = snd_una_ + snd_wnd_;
  if (avail && !fin_sent_ && SeqGt(wnd_end, snd_nxt_)) {
    std::size_t len = std::min<std::size_t>({avail, std::size_t(SendMss()), std::size_t(wnd_end - snd_nxt_)});
    SendSegment(snd_nxt_, len, kTcpPsh, now);
    snd_nxt_ += uint32_t(len);
  } else {
    // The FIN rides on the last data segment (or goes alone) when it was sent.
    uint32_t data_end = fin_sent_ ? fin_seq_ : snd_nxt_;
    uint32_t len = std::min<uint32_t>(data_end - snd_una_, SendMss());
    if (len || fin_sent_) SendSegment(data_end - len, len, fin_sent_ ? kTcpFin : 0, now);
  }
  rto_at_ = now + rto_;
}

std::size_t TcpConn::Pipe() const {
  std::size_t flight = snd_nxt_ - snd_una_;
  std::size_t sacked = SackedBytes();
  std::size_t pipe = flight > sacked ? flight - sacked : 0;
  if (in_recovery_ || rto_recovery_) {
    // Unsacked bytes taken as lost and not yet resent are not in the network.
    uint32_t from = SeqMax(high_rxt_, snd_una_);
    if (SeqLt(from, rxt_end_)) {
      std::size_t lost = rxt_end_ - from;
      for (const auto& b : scoreboard_) {
        uint32_t l = SeqMax(b.left, from), r = SeqMin(b.right, rxt_end_);
        if (SeqLt(l, r)) lost -= r - l;
      }
      pipe = pipe > lost ? pipe - lost : 0;
    }
  }
  return pipe;
}

}  // namespace copse::netstack
