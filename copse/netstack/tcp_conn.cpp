#include "copse/netstack/tcp_conn.hpp"

#include <algorithm>

#include "copse/netstack/tcp_layer.hpp"

namespace copse::netstack {
namespace {

using std::chrono::milliseconds;

uint8_t ScaleFor(std::size_t max_window) {
  uint8_t s = 0;
  while (s < 14 && (std::size_t(65535) << s) < max_window) ++s;
  return s;
}

}  // namespace

const char* TcpStateName(TcpState s) {
  switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  return "?";
}

TcpConn::TcpConn(TcpEnv& env, const AddrPort& local, const AddrPort& remote)
    : env_(env), local_(local), remote_(remote) {
  const auto& cfg = env_.config();
  rto_ = cfg.rto_initial;
  // Many streams at once start with smaller windows: each its share.
  const std::size_t share = env_.budget().Share(remote.addr, cfg.buf_floor);
  rcv_limit_ = std::min(cfg.rcv_buf_initial, share);
  snd_limit_ = std::min(cfg.snd_buf_initial, share);
  std::size_t ip_hdr = local.addr.is_v6() ? 40 : 20;
  std::size_t mtu = env_.mtu();
  rcv_mss_ = uint16_t(std::clamp<std::size_t>(mtu > ip_hdr + 20 ? mtu - ip_hdr - 20 : 536, 64, 65495));
  mss_ = std::min<uint16_t>(536, rcv_mss_);
}

// Its last reference is dropped under the stack's lock whenever it still
// holds buffers; one that holds none leaves the budget alone.
TcpConn::~TcpConn() {
  if (buffered_memory()) ReleaseBuffers();
}

uint32_t TcpConn::TsNow(Time now) const { return env_.TsClock(now) + ts_offset_; }

void TcpConn::SetState(TcpState to, Time now) {
  if (state_ == TcpState::TimeWait && to != TcpState::TimeWait) env_.LeftTimeWait();
  state_ = to;
}

void TcpConn::Notify() {
  if (observer_) observer_->OnTcpEvent();
}

void TcpConn::StartConnect(uint32_t iss, uint32_t ts_offset, Time now) {
  iss_ = snd_una_ = snd_nxt_ = recovery_point_ = iss;
  ts_offset_ = ts_offset;
  rcv_wscale_ = env_.config().window_scaling ? ScaleFor(env_.config().rcv_buf_max) : 0;
  SetState(TcpState::SynSent, now);
  SendSyn(now);
}

void TcpConn::StartPassive(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                           const std::shared_ptr<TcpListener>& l, Time now) {
  TakeSyn(syn, iss, ts_offset, l, now);
  SendSyn(now);
}

void TcpConn::StartFromCookie(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                              const std::shared_ptr<TcpListener>& l, Time now) {
  TakeSyn(syn, iss, ts_offset, l, now);
  // Where the SYN-ACK left us (SendSyn), its window the one it offered.
  snd_nxt_ = iss_ + 1;
  last_ack_sent_ = rcv_nxt_;
  rcv_adv_ = rcv_nxt_ + uint32_t(std::min<std::size_t>(rcv_limit_, 65535));
}

void TcpConn::TakeSyn(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                      const std::shared_ptr<TcpListener>& l, Time now) {
  iss_ = snd_una_ = snd_nxt_ = recovery_point_ = iss;
  ts_offset_ = ts_offset;
  listener_ = l;
  passive_ = true;
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;
  rcv_wscale_ = ScaleFor(env_.config().rcv_buf_max);
  TakeOptions(syn);
  snd_wnd_ = max_snd_wnd_ = syn.window;  // never scaled in a SYN
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss;
  SetState(TcpState::SynReceived, now);
}

void TcpConn::TakeOptions(const TcpSegment& syn) {
  const auto& o = syn.opts;
  uint16_t peer_mss = o.mss.value_or(536);
  std::size_t ip_hdr = local_.addr.is_v6() ? 40 : 20;
  std::size_t ours = env_.mtu() > ip_hdr + 20 ? env_.mtu() - ip_hdr - 20 : 536;
  std::size_t m = std::min<std::size_t>(peer_mss, ours);
  const auto& cfg = env_.config();
  if (o.wscale && cfg.window_scaling) {
    snd_wscale_ = std::min<uint8_t>(*o.wscale, 14);
  } else {
    snd_wscale_ = 0;
    rcv_wscale_ = 0;
  }
  sack_ok_ = o.sack_permitted && cfg.sack;
  if (o.ts_val && cfg.timestamps) {
    ts_ok_ = true;
    ts_recent_ = *o.ts_val;
    m -= kTsOptionLen;
  }
  mss_ = uint16_t(std::max<std::size_t>(m, 64));
  rcv_mss_ = uint16_t(std::max<std::size_t>(ours - (ts_ok_ ? kTsOptionLen : 0), 64));
}

void TcpConn::Established(Time now) {
  connected_ = true;
  rcv_epoch_time_ = now;
  retries_ = 0;
  rto_ = ComputeRto();
  StartCongestionControl(now);
  SetState(fin_queued_ ? TcpState::FinWait1 : TcpState::Established, now);
}

void TcpConn::CloseWrite(Time now) {
  if (fin_queued_) return;
  switch (state_) {
    case TcpState::Established:
      SetState(TcpState::FinWait1, now);
      break;
    case TcpState::CloseWait:
      SetState(TcpState::LastAck, now);
      break;
    case TcpState::SynSent:
    case TcpState::SynReceived:
      break;  // the FIN follows the handshake
    default:
      return;
  }
  fin_queued_ = true;
  TrySend(now);
  env_.Schedule(*this);
}

void TcpConn::Close(Time now) {
  if (closed_by_user_) return;
  closed_by_user_ = true;
  observer_ = nullptr;
  switch (state_) {
    case TcpState::SynSent:
      Finish(now);
      return;
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
      if (!rcv_buf_.empty() || !ooo_.empty()) {
        // Unread data is lost: tell the peer rather than pretend a clean end.
        Abort(now);
        return;
      }
      break;
    default:
      break;
  }
  // An orphan may not linger forever (a peer that never reads, or never
  // sends its FIN): the time runs again whenever the peer takes more of its
  // data (OnNewAck).
  if (state_ != TcpState::TimeWait && state_ != TcpState::Closed) {
    linger_at_ = now + env_.config().fin_wait2;
  }
  CloseWrite(now);
  if (state_ == TcpState::FinWait2) linger_at_ = now + env_.config().fin_wait2;
  env_.Schedule(*this);
}

bool AbortSendsRst(TcpState s) {
  switch (s) {
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
    case TcpState::CloseWait:
    case TcpState::Closing:
    case TcpState::LastAck:
      return true;
    default:
      return false;
  }
}

void TcpConn::Abort(Time now) {
  if (AbortSendsRst(state_)) SendRst(snd_nxt_, now);
  if (!error_) error_ = Error("connection aborted", ErrorKind::Closed);
  Finish(now);
}

void TcpConn::Fail(Error e, Time now) {
  if (!error_) error_ = std::move(e);
  Finish(now);
}

void TcpConn::Finish(Time now) {
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynReceived) {
    if (auto l = listener_.lock()) l->HalfOpenEnded(remote_.addr);
  }
  listener_.reset();
  SetState(TcpState::Closed, now);
  rto_at_.reset();
  delack_at_.reset();
  linger_at_.reset();
  idle_at_.reset();
  // Unread data stays readable after a clean end, not after a failure.
  if (error_ || rcv_buf_.empty()) {
    env_.budget().Release(remote_.addr, rcv_buf_.capacity());
    rcv_buf_.Release();
  }
  env_.budget().Release(remote_.addr, snd_buf_.capacity());
  snd_buf_.Release();
  NoteHolding();
  ooo_.clear();
  ooo_.shrink_to_fit();
  scoreboard_.clear();
  scoreboard_.shrink_to_fit();
  resend_.clear();
  resend_.shrink_to_fit();
  rate_.Release();
  env_.Remove(*this);
  Notify();
}

bool TcpConn::GrowRing(ByteRing& r, std::size_t need, std::size_t guaranteed) {
  if (need <= r.capacity()) return true;
  // The send ring's floor comes out of the peer's part (a writer that gets
  // less only writes less); what the receive ring is given is the window
  // it offered, a promise kept whatever the part.
  if (&r == &snd_buf_) guaranteed = env_.budget().FloorFor(remote_.addr, r.capacity(), guaranteed);
  const std::size_t cap = r.CapacityFor(need);
  if (cap > guaranteed && env_.budget().Reserve(remote_.addr, cap - r.capacity())) {
    r.Reserve(need);
  } else if (r.capacity() < guaranteed) {
    // Within the floor, or no room beyond it: the floor is always given,
    // so a connection whose budget the others (or its own other ring)
    // took still makes progress, and a writer never waits for room that
    // no event would announce.
    const std::size_t before = r.capacity();
    r.Reserve(std::min(cap, guaranteed));
    env_.budget().Take(remote_.addr, r.capacity() - before);
  } else {
    return false;
  }
  NoteHolding();
  return need <= r.capacity();
}

void TcpConn::NoteHolding() {
  const bool holding = rcv_buf_.capacity() + snd_buf_.capacity() > 0;
  if (holding == holding_) return;
  holding_ = holding;
  if (holding) {
    env_.budget().Join(remote_.addr);
  } else {
    env_.budget().Leave(remote_.addr);
  }
}

void TcpConn::ReleaseBuffers() {
  env_.budget().Release(remote_.addr, rcv_buf_.capacity() + snd_buf_.capacity());
  rcv_buf_.Release();
  snd_buf_.Release();
  NoteHolding();
}

void TcpConn::ReleaseIdleBuffers(std::size_t up_to) {
  if (rcv_buf_.empty() && ooo_.empty() && rcv_buf_.capacity() && rcv_buf_.capacity() <= up_to) {
    env_.budget().Release(remote_.addr, rcv_buf_.capacity());
    rcv_buf_.Release();
    ooo_.shrink_to_fit();
  }
  if (snd_buf_.empty() && snd_buf_.capacity() && snd_buf_.capacity() <= up_to) {
    env_.budget().Release(remote_.addr, snd_buf_.capacity());
    snd_buf_.Release();
    scoreboard_.shrink_to_fit();
    resend_.shrink_to_fit();
    rate_.Release();
  }
  NoteHolding();
}

// A small ring (a trickle's: a header line, a request, a keystroke) goes
// as soon as it is drained, and is taken again when more comes; a large
// one (a busy stream's) stays for a quiet spell, so a stream that keeps
// moving does not take and give back its window at every turn. Freed at
// once, a small ring's room is taken by what is allocated next; freed a
// spell later, after a burst of new streams, it would stay a hole between
// what they hold for as long as they live, resident, for each of them.
void TcpConn::ReleaseDrained(Time now) {
  ReleaseIdleBuffers(kReleaseAtOnce);
  if (buffered_memory() && !idle_at_) idle_at_ = now + kIdleRelease;
}

void TcpConn::OnSegment(const TcpSegment& seg, Time now) {
  switch (state_) {
    case TcpState::Closed:
    case TcpState::Listen:
      return;
    case TcpState::SynSent:
      return OnSynSent(seg, now);
    default:
      return OnSynchronized(seg, now);
  }
}

// RFC 9293 3.10.7.3.
void TcpConn::OnSynSent(const TcpSegment& seg, Time now) {
  bool ack_ok = false;
  if (seg.has(kTcpAck)) {
    if (SeqLe(seg.ack, iss_) || SeqGt(seg.ack, snd_nxt_)) {
      if (!seg.has(kTcpRst)) env_.SendResetFor(remote_.addr, seg);
      return;
    }
    ack_ok = true;
  }
  if (seg.has(kTcpRst)) {
    if (ack_ok) Fail(Error("connection refused", ErrorKind::Refused), now);
    return;
  }
  if (!seg.has(kTcpSyn)) return;
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  TakeOptions(seg);
  snd_wnd_ = max_snd_wnd_ = seg.window;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  if (ack_ok) {
    snd_una_ = seg.ack;
    if (ts_ok_ && seg.opts.ts_ecr) {
      rtt_.Sample(milliseconds(int32_t(TsNow(now) - seg.opts.ts_ecr)));
    } else if (retries_ == 0) {
      rtt_.Sample(now - rtt_time_);
    }
    rto_at_.reset();
    Established(now);
    SendAck(now);
    TrySend(now);
    Notify();
  } else {
    // Simultaneous open: answer with SYN-ACK from the same ISS.
    SetState(TcpState::SynReceived, now);
    snd_nxt_ = iss_;
    SendSyn(now);
  }
}

// A bare ACK we cannot accept is answered at most every
// kOutOfWindowAckInterval: two ends that each find the other's ACKs
// unacceptable would otherwise answer each other as fast as they can.
// Data is always answered, so its sender learns where we are.
void TcpConn::AnswerUnacceptable(const TcpSegment& seg, Time now) {
  if (seg.seg_len() == 0) {
    if (last_oow_ack_ && now - *last_oow_ack_ < kOutOfWindowAckInterval) return;
    last_oow_ack_ = now;
  }
  SendAck(now);
}

// RFC 9293 3.10.7.4, with RFC 5961's checks and RFC 7323's PAWS.
void TcpConn::OnSynchronized(const TcpSegment& seg, Time now) {
  const bool rst = seg.has(kTcpRst);
  if (ts_ok_ && seg.opts.ts_val && !rst && SeqLt(*seg.opts.ts_val, ts_recent_)) {
    AnswerUnacceptable(seg, now);
    ++env_.counters().dropped;
    return;
  }

  // Acceptability against the window we advertised (never shrunk).
  uint32_t wnd = rcv_wnd();
  if (SeqGt(rcv_adv_, rcv_nxt_)) wnd = std::max(wnd, rcv_adv_ - rcv_nxt_);
  const bool ok = SegmentAcceptable(seg.seq, seg.seg_len(), rcv_nxt_, wnd);
  // A SYN retransmitted by the peer while we wait for its ACK.
  if (state_ == TcpState::SynReceived && seg.has(kTcpSyn) && !seg.has(kTcpAck) && seg.seq == irs_) {
    snd_nxt_ = iss_;
    SendSyn(now);
    return;
  }
  // A shut window takes no data, but a segment at rcv_nxt_ still carries
  // the peer's ACK and window (RFC 9293 3.10.7.4): ignoring them would
  // leave both ends waiting forever when each one's window is shut and
  // its data unacknowledged.
  const bool ack_only = !ok && wnd == 0 && seg.seq == rcv_nxt_ && !rst;
  if (!ok && !ack_only) {
    if (!rst) AnswerUnacceptable(seg, now);
    ++env_.counters().dropped;
    return;
  }

  if (rst) {
    if (seg.seq == rcv_nxt_) {
      if (state_ == TcpState::SynReceived && !listener_.expired()) {
        Finish(now);  // back to listening: this attempt just ends
      } else if (state_ == TcpState::TimeWait || state_ == TcpState::LastAck ||
                 state_ == TcpState::Closing) {
        Finish(now);
      } else {
        Fail(Error("connection reset by peer", ErrorKind::Refused), now);
      }
    } else {
      ChallengeAck(now);
    }
    return;
  }
  if (seg.has(kTcpSyn)) {
    ChallengeAck(now);
    return;
  }
  if (!seg.has(kTcpAck)) return;

  if (ts_ok_ && seg.opts.ts_val && SeqLe(seg.seq, last_ack_sent_)) {
    ts_recent_ = SeqMax(ts_recent_, *seg.opts.ts_val);
  }

  if (state_ == TcpState::SynReceived) {
    if (!SeqGt(seg.ack, snd_una_) || SeqGt(seg.ack, snd_nxt_)) {
      env_.SendResetFor(remote_.addr, seg);
      return;
    }
    snd_una_ = iss_ + 1;
    if (ts_ok_ && seg.opts.ts_ecr) {
      rtt_.Sample(milliseconds(int32_t(TsNow(now) - seg.opts.ts_ecr)));
    }
    rto_at_.reset();
    auto l = listener_.lock();
    listener_.reset();
    if (l) l->HalfOpenEnded(remote_.addr);
    Established(now);
    snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (passive_) {
      // Nobody would ever accept it once its listener is gone.
      if (!l || !l->Offer(shared_from_this())) {
        Abort(now);
        return;
      }
    }
  }

  if (!ProcessAck(seg, now)) return;
  if (state_ == TcpState::Closed) return;

  switch (state_) {
    case TcpState::FinWait1:
      if (fin_acked()) {
        SetState(TcpState::FinWait2, now);
        if (closed_by_user_) linger_at_ = now + env_.config().fin_wait2;
      }
      break;
    case TcpState::Closing:
      if (fin_acked()) EnterTimeWait(now);
      break;
    case TcpState::LastAck:
      if (fin_acked()) {
        Finish(now);
        return;
      }
      break;
    case TcpState::TimeWait:
      if (seg.has(kTcpFin)) {
        SendAck(now);
        EnterTimeWait(now);
      }
      return;
    default:
      break;
  }

  if (ack_only) {
    SendAck(now);  // the peer hears the window is still shut
    ++env_.counters().dropped;
    return;
  }

  switch (state_) {
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
      ProcessData(seg, now);
      break;
    default:
      // The peer's FIN came already: anything more is a retransmission.
      if (seg.has(kTcpFin) || !seg.payload.empty()) SendAck(now);
      break;
  }
}

void TcpConn::ProcessFin(Time now) {
  rcv_nxt_ += 1;
  fin_received_ = true;
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established:
      SetState(TcpState::CloseWait, now);
      break;
    case TcpState::FinWait1:
      if (fin_acked()) {
        EnterTimeWait(now);
      } else {
        SetState(TcpState::Closing, now);
      }
      break;
    case TcpState::FinWait2:
      EnterTimeWait(now);
      break;
    default:
      break;
  }
  SendAck(now);
  Notify();
}

void TcpConn::EnterTimeWait(Time now) {
  bool was = state_ == TcpState::TimeWait;
  SetState(TcpState::TimeWait, now);
  rto_at_.reset();
  delack_at_.reset();
  idle_at_.reset();
  persist_ = false;
  linger_at_ = now + env_.config().time_wait;
  snd_buf_.Consume(snd_buf_.size());
  scoreboard_.clear();
  scoreboard_.shrink_to_fit();
  resend_.clear();
  resend_.shrink_to_fit();
  if (rcv_buf_.empty()) ReleaseBuffers();
  if (!was) {
    env_.EnteredTimeWait(*this);
  }
}

std::optional<Time> TcpConn::NextTimer() const {
  std::optional<Time> t;
  for (const auto& x : {rto_at_, delack_at_, linger_at_, idle_at_, pace_at_}) {
    if (x && (!t || *x < *t)) t = x;
  }
  return t;
}

void TcpConn::OnTimer(Time now) {
  if (linger_at_ && now >= *linger_at_) {
    linger_at_.reset();
    if (state_ == TcpState::TimeWait || state_ == TcpState::FinWait2) {
      Finish(now);
    } else {
      Abort(now);  // an orphan that could not finish in time
    }
    return;
  }
  if (delack_at_ && now >= *delack_at_) {
    delack_at_.reset();
    SendAck(now);
  }
  if (rto_at_ && now >= *rto_at_) {
    rto_at_.reset();
    if (tlp_armed_) {
      tlp_armed_ = false;
      SendProbe(now);
    } else if (persist_) {
      // Zero-window probe: an old sequence number draws an ACK with the
      // current window (RFC 9293 3.8.6.1).
      SendSegment(snd_una_ - 1, 0, 0, now);
      rto_ = std::min(rto_ * 2, env_.config().rto_max);
      rto_at_ = now + rto_;
    } else {
      OnRto(now);
      if (state_ == TcpState::Closed) return;
    }
  }
  if (idle_at_ && now >= *idle_at_) {
    idle_at_.reset();
    ReleaseIdleBuffers();
  }
  if (pace_at_ && now >= *pace_at_) {
    pace_at_.reset();
    TrySend(now);
  }
}

}  // namespace copse::netstack
