#include "copse/netstack/tcp_conn.hpp"

#include <algorithm>

#include "copse/netstack/tcp_layer.hpp"

namespace copse::netstack {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kDupThresh = 3;
constexpr std::size_t kMaxScoreboard = 64;
constexpr std::size_t kMaxOoo = 64;
constexpr uint32_t kInitialWindowSegments = 10;
constexpr Duration kIdleRelease = std::chrono::seconds(1);
constexpr std::size_t kTsOptionLen = 12;

uint8_t ScaleFor(std::size_t max_window) {
  uint8_t s = 0;
  while (s < 14 && (std::size_t(65535) << s) < max_window) ++s;
  return s;
}

// Inserts [l, r) into a sorted list of disjoint blocks, merging neighbours.
void InsertBlock(std::vector<SackBlock>& v, uint32_t l, uint32_t r) {
  auto it = v.begin();
  while (it != v.end() && SeqLt(it->right, l)) ++it;
  // it is the first block that ends at or after l: merge all that touch.
  auto first = it;
  while (it != v.end() && SeqLe(it->left, r)) {
    l = SeqMin(l, it->left);
    r = SeqMax(r, it->right);
    ++it;
  }
  it = v.erase(first, it);
  v.insert(it, SackBlock{l, r});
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

TcpConn::TcpConn(TcpLayer& layer, const AddrPort& local, const AddrPort& remote)
    : layer_(layer), local_(local), remote_(remote) {
  const auto& cfg = layer_.config();
  rto_ = cfg.rto_initial;
  rcv_limit_ = cfg.rcv_buf_initial;
  snd_limit_ = cfg.snd_buf_initial;
  std::size_t ip_hdr = local.addr.is_v6() ? 40 : 20;
  std::size_t mtu = layer_.mtu();
  rcv_mss_ = uint16_t(std::clamp<std::size_t>(mtu > ip_hdr + 20 ? mtu - ip_hdr - 20 : 536, 64, 65495));
  mss_ = std::min<uint16_t>(536, rcv_mss_);
}

TcpConn::~TcpConn() { ReleaseBuffers(); }

uint32_t TcpConn::TsNow(Time now) const { return layer_.TsClock(now) + ts_offset_; }

void TcpConn::SetState(TcpState to, Time now) {
  if (state_ == TcpState::TimeWait && to != TcpState::TimeWait) --layer_.time_wait_count_;
  state_ = to;
}

void TcpConn::Notify() {
  if (observer_) observer_->OnTcpEvent();
}

// ---------------------------------------------------------------- opening

void TcpConn::StartConnect(uint32_t iss, uint32_t ts_offset, Time now) {
  iss_ = snd_una_ = snd_nxt_ = recovery_point_ = iss;
  ts_offset_ = ts_offset;
  rcv_wscale_ = layer_.config().window_scaling ? ScaleFor(layer_.config().rcv_buf_max) : 0;
  SetState(TcpState::SynSent, now);
  SendSyn(now);
}

void TcpConn::StartPassive(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                           const std::shared_ptr<TcpListener>& l, Time now) {
  iss_ = snd_una_ = snd_nxt_ = recovery_point_ = iss;
  ts_offset_ = ts_offset;
  listener_ = l;
  passive_ = true;
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;
  rcv_wscale_ = ScaleFor(layer_.config().rcv_buf_max);
  TakeOptions(syn);
  snd_wnd_ = max_snd_wnd_ = syn.window;  // never scaled in a SYN
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss;
  SetState(TcpState::SynReceived, now);
  SendSyn(now);
}

void TcpConn::TakeOptions(const TcpSegment& syn) {
  const auto& o = syn.opts;
  uint16_t peer_mss = o.mss.value_or(536);
  std::size_t ip_hdr = local_.addr.is_v6() ? 40 : 20;
  std::size_t ours = layer_.mtu() > ip_hdr + 20 ? layer_.mtu() - ip_hdr - 20 : 536;
  std::size_t m = std::min<std::size_t>(peer_mss, ours);
  const auto& cfg = layer_.config();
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
  cwnd_ = kInitialWindowSegments * mss_;
}

void TcpConn::Established(Time now) {
  connected_ = true;
  rcv_epoch_time_ = now;
  retries_ = 0;
  rto_ = ComputeRto();
  SetState(fin_queued_ ? TcpState::FinWait1 : TcpState::Established, now);
}

// ---------------------------------------------------------------- user calls

std::size_t TcpConn::Read(std::span<uint8_t> buf, Time now) {
  std::size_t n = std::min(buf.size(), rcv_buf_.size());
  if (n == 0) return 0;
  rcv_buf_.CopyOut(0, n, buf.data());
  rcv_buf_.Consume(n);
  rcv_copied_ += uint32_t(n);
  AutoTune(now);
  if (rcv_buf_.empty() && ooo_.empty() && !idle_at_) idle_at_ = now + kIdleRelease;
  MaybeWindowUpdate(now);
  layer_.Schedule(*this);
  return n;
}

std::size_t TcpConn::writable() const {
  if (fin_queued_ || error_) return 0;
  switch (state_) {
    case TcpState::SynSent:
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::CloseWait:
      break;
    default:
      return 0;
  }
  const auto& cfg = layer_.config();
  std::size_t limit = std::clamp<std::size_t>(std::size_t(cwnd_) * 2, snd_limit_, cfg.snd_buf_max);
  limit = std::max<std::size_t>(limit, std::min<std::size_t>(snd_wnd_, cfg.snd_buf_max));
  return limit > snd_buf_.size() ? limit - snd_buf_.size() : 0;
}

std::size_t TcpConn::Write(std::span<const uint8_t> data, Time now) {
  std::size_t n = std::min(data.size(), writable());
  if (n == 0) return 0;
  if (!GrowRing(snd_buf_, snd_buf_.size() + n, layer_.config().snd_buf_initial)) {
    n = snd_buf_.capacity() - snd_buf_.size();
    if (n == 0) return 0;
  }
  snd_buf_.Append(data.first(n));
  idle_at_.reset();
  TrySend(now);
  layer_.Schedule(*this);
  return n;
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
  layer_.Schedule(*this);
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
  // sends its FIN).
  if (state_ != TcpState::TimeWait && state_ != TcpState::Closed) {
    linger_at_ = now + layer_.config().fin_wait2;
  }
  CloseWrite(now);
  if (state_ == TcpState::FinWait2) linger_at_ = now + layer_.config().fin_wait2;
  layer_.Schedule(*this);
}

void TcpConn::Abort(Time now) {
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
    case TcpState::CloseWait:
    case TcpState::Closing:
    case TcpState::LastAck:
      SendRst(snd_nxt_, now);
      break;
    default:
      break;
  }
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
    if (auto l = listener_.lock()) --l->half_open_;
  }
  listener_.reset();
  SetState(TcpState::Closed, now);
  rto_at_.reset();
  delack_at_.reset();
  linger_at_.reset();
  idle_at_.reset();
  // Unread data stays readable after a clean end, not after a failure.
  if (error_ || rcv_buf_.empty()) {
    layer_.ReleaseBuffer(rcv_buf_.capacity());
    rcv_buf_.Release();
  }
  layer_.ReleaseBuffer(snd_buf_.capacity());
  snd_buf_.Release();
  ooo_.clear();
  ooo_.shrink_to_fit();
  scoreboard_.clear();
  scoreboard_.shrink_to_fit();
  layer_.Remove(*this);
  Notify();
}

// ---------------------------------------------------------------- buffers

bool TcpConn::GrowRing(ByteRing& r, std::size_t need, std::size_t guaranteed) {
  if (need <= r.capacity()) return true;
  const std::size_t cap = r.CapacityFor(need);
  std::size_t delta = cap - r.capacity();
  if (cap > guaranteed) {
    if (!layer_.ReserveBuffer(delta)) return false;
  } else {
    layer_.buf_bytes_ += delta;
  }
  r.Reserve(need);
  return true;
}

void TcpConn::ReleaseBuffers() {
  layer_.ReleaseBuffer(rcv_buf_.capacity() + snd_buf_.capacity());
  rcv_buf_.Release();
  snd_buf_.Release();
}

void TcpConn::ReleaseIdleBuffers() {
  if (rcv_buf_.empty() && ooo_.empty() && rcv_buf_.capacity()) {
    layer_.ReleaseBuffer(rcv_buf_.capacity());
    rcv_buf_.Release();
    ooo_.shrink_to_fit();
  }
  if (snd_buf_.empty() && snd_buf_.capacity()) {
    layer_.ReleaseBuffer(snd_buf_.capacity());
    snd_buf_.Release();
    scoreboard_.shrink_to_fit();
  }
}

// ---------------------------------------------------------------- input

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
      if (!seg.has(kTcpRst)) layer_.SendResetFor(remote_.addr, seg);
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
      SampleRtt(milliseconds(int32_t(TsNow(now) - seg.opts.ts_ecr)));
    } else if (retries_ == 0) {
      SampleRtt(now - rtt_time_);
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

// RFC 9293 3.10.7.4, with RFC 5961's checks and RFC 7323's PAWS.
void TcpConn::OnSynchronized(const TcpSegment& seg, Time now) {
  const bool rst = seg.has(kTcpRst);
  if (ts_ok_ && seg.opts.ts_val && !rst && SeqLt(*seg.opts.ts_val, ts_recent_)) {
    SendAck(now);
    ++layer_.stats_.dropped;
    return;
  }

  // Acceptability against the window we advertised (never shrunk).
  uint32_t wnd = rcv_wnd();
  if (SeqGt(rcv_adv_, rcv_nxt_)) wnd = std::max(wnd, rcv_adv_ - rcv_nxt_);
  uint32_t len = seg.seg_len();
  bool ok;
  if (len == 0) {
    ok = wnd == 0 ? seg.seq == rcv_nxt_ : SeqInRange(seg.seq, rcv_nxt_, rcv_nxt_ + wnd);
  } else {
    ok = wnd != 0 && (SeqInRange(seg.seq, rcv_nxt_, rcv_nxt_ + wnd) ||
                      SeqInRange(seg.seq + len - 1, rcv_nxt_, rcv_nxt_ + wnd));
  }
  // A SYN retransmitted by the peer while we wait for its ACK.
  if (state_ == TcpState::SynReceived && seg.has(kTcpSyn) && !seg.has(kTcpAck) && seg.seq == irs_) {
    snd_nxt_ = iss_;
    SendSyn(now);
    return;
  }
  if (!ok) {
    if (!rst) SendAck(now);
    ++layer_.stats_.dropped;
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
      layer_.SendResetFor(remote_.addr, seg);
      return;
    }
    snd_una_ = iss_ + 1;
    if (ts_ok_ && seg.opts.ts_ecr) {
      SampleRtt(milliseconds(int32_t(TsNow(now) - seg.opts.ts_ecr)));
    }
    rto_at_.reset();
    auto l = listener_.lock();
    listener_.reset();
    if (l) --l->half_open_;
    Established(now);
    snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (passive_) {
      // Nobody would ever accept it once its listener is gone.
      if (!l || l->closed() || l->accept_queue_.size() >= layer_.config().accept_backlog) {
        Abort(now);
        return;
      }
      l->accept_queue_.push_back(shared_from_this());
      l->Notify();
    }
  }

  if (!ProcessAck(seg, now)) return;
  if (state_ == TcpState::Closed) return;

  switch (state_) {
    case TcpState::FinWait1:
      if (fin_acked()) {
        SetState(TcpState::FinWait2, now);
        if (closed_by_user_) linger_at_ = now + layer_.config().fin_wait2;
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

bool TcpConn::ProcessAck(const TcpSegment& seg, Time now) {
  uint32_t ack = seg.ack;
  if (SeqGt(ack, snd_nxt_)) {
    SendAck(now);
    ++layer_.stats_.dropped;
    return false;
  }
  if (SeqLt(ack, snd_una_ - std::max<uint32_t>(max_snd_wnd_, 1))) {
    ChallengeAck(now);  // RFC 5961 5.2: too old to be from the peer
    ++layer_.stats_.dropped;
    return false;
  }
  bool sack_news = false;
  if (sack_ok_ && seg.opts.sack_count) {
    std::size_t before = SackedBytes();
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

  // A retransmission is lost too when data sent well after it has been
  // SACKed while it has not (the idea of RFC 8985): resend the holes.
  if (in_recovery_ && sack_news && last_rxt_time_ && srtt_ != Duration::zero() &&
      now - *last_rxt_time_ > srtt_ + srtt_ / 4 && SeqGt(high_rxt_, SeqMax(snd_una_, ack))) {
    high_rxt_ = SeqMax(snd_una_, ack);
    ++layer_.stats_.lost_retransmits;
  }

  if (SeqGt(ack, snd_una_)) {
    OnNewAck(ack, seg, now);
  } else if (ack == snd_una_ && snd_nxt_ != snd_una_ && seg.payload.empty() &&
             !seg.has(kTcpFin) && (!wnd_changed || sack_news)) {
    OnDupAck(seg, now);
  }

  if (persist_ && snd_wnd_ > 0) {
    persist_ = false;
    rto_at_.reset();
    rto_ = ComputeRto();
  }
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
  uint32_t flight_before = snd_nxt_ - snd_una_;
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

  if (ts_ok_ && seg.opts.ts_ecr) {
    int32_t ms = int32_t(TsNow(now) - seg.opts.ts_ecr);
    if (ms >= 0 && ms < 60000) SampleRtt(milliseconds(std::max(ms, 1)));
  } else if (rtt_timing_ && SeqGe(ack, rtt_seq_)) {
    rtt_timing_ = false;
    SampleRtt(now - rtt_time_);
  }
  retries_ = 0;
  dupacks_ = 0;
  tlp_sent_ = false;
  rto_ = ComputeRto();

  if (in_recovery_) {
    if (SeqGe(ack, recovery_point_)) {
      in_recovery_ = false;
      cwnd_ = std::max<uint32_t>(ssthresh_, 2 * mss_);
    } else if (!sack_ok_) {
      // NewReno partial ACK: the next segment is lost too.
      high_rxt_ = snd_una_;
      rxt_end_ = SeqMax(rxt_end_, snd_una_ + mss_);
    }
  } else {
    if (rto_recovery_ && SeqGe(ack, rxt_end_)) rto_recovery_ = false;
    if (std::size_t(flight_before) * 2 >= cwnd_ || cwnd_ < ssthresh_) {
      cwnd_ = cubic_.OnAck(cwnd_, ssthresh_, data_acked ? data_acked : 1, mss_, srtt_, now);
    }
    // SACK can show loss without three duplicate ACKs in a row.
    if (sack_ok_ && !rto_recovery_ && SeqGe(snd_una_, recovery_point_) &&
        SackedBytes() >= std::size_t(kDupThresh) * mss_) {
      EnterRecovery(now);
    }
  }

  if (snd_una_ == snd_nxt_) {
    rto_at_.reset();
    rto_recovery_ = false;
  } else {
    ArmRto(now);
  }
  if (snd_buf_.empty() && !idle_at_) idle_at_ = now + kIdleRelease;
  if (data_acked) Notify();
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
  ++layer_.stats_.recoveries;
  in_recovery_ = true;
  recovery_point_ = snd_nxt_;
  uint32_t flight = snd_nxt_ - snd_una_;
  ssthresh_ = cubic_.OnLoss(std::min(cwnd_, flight), mss_);
  cwnd_ = ssthresh_;
  high_rxt_ = snd_una_;
  last_rxt_time_.reset();
  rxt_end_ = snd_una_ + std::min<uint32_t>(mss_, flight);
  if (sack_ok_) UpdateLost();
  rtt_timing_ = false;
}

void TcpConn::OnRto(Time now) {
  ++retries_;
  bool syn = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  int max = syn ? layer_.config().syn_retries : layer_.config().data_retries;
  if (retries_ > max) {
    Fail(Error("connection timed out", ErrorKind::Timeout), now);
    return;
  }
  rto_ = std::min(rto_ * 2, layer_.config().rto_max);
  if (syn) {
    snd_nxt_ = iss_;
    SendSyn(now);
    return;
  }
  if (snd_una_ == snd_nxt_) return;
  ++layer_.stats_.timeouts;
  uint32_t flight = snd_nxt_ - snd_una_;
  if (retries_ == 1 && !rto_recovery_) ssthresh_ = cubic_.OnLoss(std::min(cwnd_, flight), mss_);
  cubic_.OnTimeout();
  cwnd_ = mss_;
  in_recovery_ = false;
  rto_recovery_ = true;
  high_rxt_ = snd_una_;
  rxt_end_ = snd_nxt_;
  recovery_point_ = snd_nxt_;
  rtt_timing_ = false;
  TrySend(now);
  ArmRto(now);
}

void TcpConn::SampleRtt(Duration r) {
  if (r <= Duration::zero()) r = milliseconds(1);
  if (srtt_ == Duration::zero()) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    Duration err = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (rttvar_ * 3 + err) / 4;
    srtt_ = (srtt_ * 7 + r) / 8;
  }
}

Duration TcpConn::ComputeRto() const {
  const auto& cfg = layer_.config();
  if (srtt_ == Duration::zero()) return std::max(rto_, cfg.rto_initial);
  Duration r = srtt_ + std::max<Duration>(milliseconds(1), rttvar_ * 4);
  return std::clamp<Duration>(r, cfg.rto_min, cfg.rto_max);
}

void TcpConn::ProcessData(const TcpSegment& seg, Time now) {
  std::span<const uint8_t> payload = seg.payload;
  uint32_t seq = seg.seq;
  bool fin = seg.has(kTcpFin);
  if (payload.empty() && !fin) return;

  // Trim what lies before rcv_nxt_ or beyond the window.
  const uint32_t seg_end = seg.seq + uint32_t(payload.size());  // where a FIN sits
  if (SeqLt(seq, rcv_nxt_)) {
    uint32_t d = rcv_nxt_ - seq;
    if (d >= payload.size()) {
      payload = {};
      if (SeqLt(seg_end, rcv_nxt_)) fin = false;
    } else {
      payload = payload.subspan(d);
    }
    seq = rcv_nxt_;
  }
  if (closed_by_user_ && !payload.empty()) {
    // Nobody will read this: RFC 9293 3.10.7.4 (data after close) says reset.
    Abort(now);
    return;
  }
  std::size_t room = rcv_limit_ > rcv_buf_.size() ? rcv_limit_ - rcv_buf_.size() : 0;
  if (SeqGt(rcv_adv_, rcv_nxt_)) room = std::max<std::size_t>(room, rcv_adv_ - rcv_nxt_);
  std::size_t off = seq - rcv_nxt_;
  if (off + payload.size() > room) {
    payload = payload.first(room > off ? room - off : 0);
    fin = false;
  }

  bool had_ooo = !ooo_.empty();
  bool in_order = false;
  if (!payload.empty()) {
    if (!GrowRing(rcv_buf_, rcv_buf_.size() + off + payload.size(), layer_.config().rcv_buf_initial)) {
      SendAck(now);
      return;
    }
    idle_at_.reset();
    rcv_buf_.WriteAt(rcv_buf_.size() + off, payload);
    if (off == 0) {
      in_order = true;
      rcv_buf_.Commit(payload.size());
      rcv_nxt_ += uint32_t(payload.size());
      while (!ooo_.empty() && SeqLe(ooo_.front().left, rcv_nxt_)) {
        if (SeqGt(ooo_.front().right, rcv_nxt_)) {
          rcv_buf_.Commit(ooo_.front().right - rcv_nxt_);
          rcv_nxt_ = ooo_.front().right;
        }
        ooo_.erase(ooo_.begin());
      }
    } else if (ooo_.size() < kMaxOoo) {
      InsertBlock(ooo_, seq, seq + uint32_t(payload.size()));
      last_ooo_seq_ = seq;
    }
  }
  if (fin) {
    rcv_fin_seq_ = seq + uint32_t(payload.size());
    rcv_fin_seen_ = true;
  }
  if (ts_ok_ && seg.opts.ts_ecr && in_order) {
    int32_t ms = int32_t(TsNow(now) - seg.opts.ts_ecr);
    if (ms >= 0 && ms < 60000) {
      Duration s = milliseconds(std::max(ms, 1));
      rcv_rtt_ = rcv_rtt_ == Duration::zero() ? s : std::min(s, (rcv_rtt_ * 7 + s) / 8);
    }
  }

  if (rcv_fin_seen_ && rcv_nxt_ == rcv_fin_seq_ && ooo_.empty() && !fin_received_) {
    ProcessFin(now);
    if (in_order) Notify();
    return;
  }
  if (in_order) {
    if (had_ooo || ++segs_unacked_ >= 2 || payload.size() < rcv_mss_ / 2) {
      // Filling a hole, every second segment, and short segments (the end
      // of a write the peer waits on) are acknowledged at once.
      SendAck(now);
    } else if (!delack_at_) {
      delack_at_ = now + layer_.config().delayed_ack;
    }
    Notify();
  } else {
    SendAck(now);  // duplicate ACK carrying SACK: the sender learns of the hole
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
  linger_at_ = now + layer_.config().time_wait;
  snd_buf_.Consume(snd_buf_.size());
  scoreboard_.clear();
  scoreboard_.shrink_to_fit();
  if (rcv_buf_.empty()) ReleaseBuffers();
  if (!was) {
    ++layer_.time_wait_count_;
    layer_.EnteredTimeWait(*this);
  }
}

void TcpConn::AutoTune(Time now) {
  Duration rtt = rcv_rtt_ != Duration::zero() ? rcv_rtt_
                 : srtt_ != Duration::zero()  ? srtt_
                                              : milliseconds(100);
  if (now - rcv_epoch_time_ < rtt) return;
  std::size_t bytes = rcv_copied_;
  const auto& cfg = layer_.config();
  // The application took half the window or more in one round trip: the
  // window, not the reader, may be what holds the sender back.
  if (bytes * 2 >= rcv_limit_ && rcv_limit_ < cfg.rcv_buf_max) {
    std::size_t next = std::min(cfg.rcv_buf_max, std::max(rcv_limit_ * 2, bytes * 2));
    if (layer_.buf_bytes_ + (next - rcv_limit_) <= cfg.stack_buf_max) rcv_limit_ = next;
  }
  rcv_epoch_time_ = now;
  rcv_copied_ = 0;
}

// ---------------------------------------------------------------- output

uint32_t TcpConn::rcv_wnd() const {
  std::size_t avail = rcv_limit_ > rcv_buf_.size() ? rcv_limit_ - rcv_buf_.size() : 0;
  std::size_t max = rcv_wscale_ ? (std::size_t(65535) << rcv_wscale_) : 65535;
  return uint32_t(std::min(avail, max));
}

uint16_t TcpConn::WindowField() const {
  uint32_t w = rcv_wnd();
  // Receiver-side silly window avoidance (RFC 9293 3.8.6.2.2): do not
  // advertise a sliver; keep what was offered before instead.
  uint32_t offered = SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  uint32_t sliver = uint32_t(std::min<std::size_t>(rcv_limit_ / 2, rcv_mss_));
  if (w > offered && w - offered < sliver) w = offered;
  if (w < offered) w = offered;  // never move the right edge back
  // Rounding down may pull the edge back by less than one scale unit; the
  // acceptance test keeps honouring the furthest edge ever offered.
  return uint16_t(std::min<uint32_t>(w >> rcv_wscale_, 65535));
}

void TcpConn::MaybeWindowUpdate(Time now) {
  if (fin_received_ || !connected_) return;
  switch (state_) {
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
      break;
    default:
      return;
  }
  uint32_t offered = SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  uint32_t w = rcv_wnd();
  uint32_t step = uint32_t(std::min<std::size_t>(rcv_limit_ / 2, 2 * std::size_t(rcv_mss_)));
  if (offered < rcv_limit_ / 2 && w >= offered + step) SendAck(now);
}

void TcpConn::FillOptions(TcpHeaderOut& h, Time now, bool syn) {
  if (syn) {
    std::size_t ip_hdr = local_.addr.is_v6() ? 40 : 20;
    h.mss = uint16_t(layer_.mtu() - ip_hdr - 20);
    if (state_ == TcpState::SynSent) {
      const auto& cfg = layer_.config();
      if (cfg.window_scaling) h.wscale = rcv_wscale_;
      h.sack_permitted = cfg.sack;
      h.ts = cfg.timestamps;
      h.ts_val = TsNow(now);
      h.ts_ecr = 0;
    } else {
      if (snd_wscale_ || rcv_wscale_) h.wscale = rcv_wscale_;
      h.sack_permitted = sack_ok_;
      h.ts = ts_ok_;
      h.ts_val = TsNow(now);
      h.ts_ecr = ts_recent_;
    }
    return;
  }
  if (ts_ok_) {
    h.ts = true;
    h.ts_val = TsNow(now);
    h.ts_ecr = ts_recent_;
  }
  if (sack_ok_ && !ooo_.empty()) {
    uint8_t max = ts_ok_ ? 3 : 4;
    // The block holding the latest arrival first (RFC 2018 4), then the rest.
    auto latest = std::find_if(ooo_.begin(), ooo_.end(), [&](const SackBlock& b) {
      return SeqInRange(last_ooo_seq_, b.left, b.right);
    });
    if (latest != ooo_.end()) h.sack[h.sack_count++] = *latest;
    for (auto it = ooo_.begin(); it != ooo_.end() && h.sack_count < max; ++it) {
      if (it != latest) h.sack[h.sack_count++] = *it;
    }
  }
}

void TcpConn::SendSyn(Time now) {
  TcpHeaderOut h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  h.seq = iss_;
  h.flags = kTcpSyn;
  if (state_ == TcpState::SynReceived) {
    h.flags |= kTcpAck;
    h.ack = rcv_nxt_;
  }
  h.window = uint16_t(std::min<std::size_t>(rcv_limit_, 65535));
  FillOptions(h, now, true);
  Packet pkt = NewTcpPacket(TcpHeaderLen(h), 0);
  WriteTcpHeader(*pkt, h, local_.addr, remote_.addr);
  layer_.Output(*this, std::move(pkt));
  snd_nxt_ = iss_ + 1;
  if (state_ == TcpState::SynReceived) {
    last_ack_sent_ = rcv_nxt_;
    rcv_adv_ = rcv_nxt_ + h.window;
  }
  if (retries_ == 0) rtt_time_ = now;
  rto_at_ = now + rto_;
}

void TcpConn::SendSegment(uint32_t seq, std::size_t len, uint8_t flags, Time now) {
  TcpHeaderOut h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  h.seq = seq;
  h.ack = rcv_nxt_;
  h.flags = flags | kTcpAck;
  FillOptions(h, now, false);
  h.window = WindowField();
  std::size_t hl = TcpHeaderLen(h);
  Packet pkt = NewTcpPacket(hl, len);
  if (len) snd_buf_.CopyOut(seq - snd_una_, len, pkt->data() + hl);
  WriteTcpHeader(*pkt, h, local_.addr, remote_.addr);
  layer_.Output(*this, std::move(pkt));
  last_ack_sent_ = rcv_nxt_;
  uint32_t edge = rcv_nxt_ + (uint32_t(h.window) << rcv_wscale_);
  if (SeqGt(edge, rcv_adv_) || rcv_adv_ == 0) rcv_adv_ = edge;
  delack_at_.reset();
  segs_unacked_ = 0;
}

void TcpConn::SendAck(Time now) {
  if (state_ == TcpState::Closed || state_ == TcpState::SynSent) return;
  SendSegment(snd_nxt_, 0, 0, now);
}

void TcpConn::SendRst(uint32_t seq, Time now) {
  TcpHeaderOut h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  h.seq = seq;
  h.ack = rcv_nxt_;
  h.flags = kTcpRst | kTcpAck;
  Packet pkt = NewTcpPacket(TcpHeaderLen(h), 0);
  WriteTcpHeader(*pkt, h, local_.addr, remote_.addr);
  layer_.Output(*this, std::move(pkt));
  ++layer_.stats_.resets_sent;
}

void TcpConn::ChallengeAck(Time now) {
  if (!layer_.ChallengeAckAllowed(now)) return;
  ++layer_.stats_.challenge_acks;
  SendAck(now);
}

// The retransmission timer, or before it a tail loss probe (RFC 8985 7):
// a loss at the end of a burst draws no duplicate ACKs, so after about two
// round trips one segment goes out to make the receiver report the hole.
void TcpConn::ArmRto(Time now) {
  tlp_armed_ = false;
  if (srtt_ != Duration::zero() && !tlp_sent_ && !in_recovery_ && !rto_recovery_ && retries_ == 0 &&
      (state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait1 ||
       state_ == TcpState::LastAck)) {
    Duration pto = srtt_ * 2;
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
  ++layer_.stats_.tail_probes;
  // New data if the window allows it, else the last segment again.
  std::size_t off = snd_nxt_ - snd_una_;
  std::size_t avail = snd_buf_.size() > off ? snd_buf_.size() - off : 0;
  uint32_t wnd_end = snd_una_ + snd_wnd_;
  if (avail && !fin_sent_ && SeqGt(wnd_end, snd_nxt_)) {
    std::size_t len = std::min<std::size_t>({avail, mss_, std::size_t(wnd_end - snd_nxt_)});
    SendSegment(snd_nxt_, len, kTcpPsh, now);
    snd_nxt_ += uint32_t(len);
  } else {
    // The FIN rides on the last data segment (or goes alone) when it was sent.
    uint32_t data_end = fin_sent_ ? fin_seq_ : snd_nxt_;
    uint32_t len = std::min<uint32_t>(data_end - snd_una_, mss_);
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

void TcpConn::TrySend(Time now) {
  switch (state_) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      break;
    default:
      return;
  }
  bool sent_any = false;
  for (int guard = 0; guard < 4096; ++guard) {
    std::size_t pipe = Pipe();
    if (in_recovery_ || rto_recovery_) {
      // The first unsacked byte at or above high_rxt_ below rxt_end_.
      uint32_t seq = SeqMax(high_rxt_, snd_una_);
      for (const auto& b : scoreboard_) {
        if (SeqLe(b.left, seq) && SeqLt(seq, b.right)) seq = b.right;
      }
      if (SeqLt(seq, rxt_end_) && SeqLt(seq, snd_nxt_)) {
        const uint32_t data_end = snd_una_ + uint32_t(snd_buf_.size());
        std::size_t len = 0;
        uint8_t flags = 0;
        if (fin_sent_ && seq == fin_seq_) {
          flags = kTcpFin;
        } else {
          uint32_t end = SeqMin(rxt_end_, data_end);
          for (const auto& b : scoreboard_) {
            if (SeqGt(b.left, seq)) {
              end = SeqMin(end, b.left);
              break;
            }
          }
          len = std::min<std::size_t>(end - seq, mss_);
        }
        // The first retransmission of an episode goes out regardless of pipe.
        bool first = seq == snd_una_ && high_rxt_ == snd_una_;
        if (!first && pipe + std::max<std::size_t>(len, 1) > cwnd_) break;
        SendSegment(seq, len, flags, now);
        high_rxt_ = seq + uint32_t(len) + (flags ? 1 : 0);
        last_rxt_time_ = now;
        ++layer_.stats_.retransmits;
        if (rtt_timing_ && SeqLt(seq, rtt_seq_)) rtt_timing_ = false;  // Karn
        sent_any = true;
        continue;
      }
    }
    if (fin_sent_) break;
    std::size_t off = snd_nxt_ - snd_una_;
    std::size_t avail = snd_buf_.size() > off ? snd_buf_.size() - off : 0;
    if (avail > 0) {
      uint32_t wnd_end = snd_una_ + snd_wnd_;
      std::size_t room_wnd = SeqGt(wnd_end, snd_nxt_) ? wnd_end - snd_nxt_ : 0;
      std::size_t room_cwnd = cwnd_ > pipe ? cwnd_ - pipe : 0;
      std::size_t len = std::min<std::size_t>(avail, mss_);
      std::size_t allowed = std::min({len, room_wnd, room_cwnd});
      if (allowed < len) {
        bool nothing_in_flight = snd_nxt_ == snd_una_;
        if (room_cwnd < len && !(nothing_in_flight && room_cwnd > 0)) break;
        if (room_wnd < len && !(nothing_in_flight || room_wnd >= max_snd_wnd_ / 2)) break;
        if (allowed == 0) {
          if (room_wnd == 0 && nothing_in_flight && !persist_) {
            persist_ = true;
            rto_at_ = now + rto_;
          }
          break;
        }
      }
      if (layer_.config().nagle && allowed < mss_ && snd_nxt_ != snd_una_) break;
      uint8_t flags = allowed == avail ? kTcpPsh : 0;
      if (!ts_ok_ && !rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_ + uint32_t(allowed);
        rtt_time_ = now;
      }
      SendSegment(snd_nxt_, allowed, flags, now);
      snd_nxt_ += uint32_t(allowed);
      sent_any = true;
      continue;
    }
    if (fin_queued_ && !fin_sent_) {
      fin_seq_ = snd_nxt_;
      fin_sent_ = true;
      SendSegment(snd_nxt_, 0, kTcpFin, now);
      snd_nxt_ += 1;
      sent_any = true;
    }
    break;
  }
  if (sent_any && !rto_at_ && snd_nxt_ != snd_una_) ArmRto(now);
}

// ---------------------------------------------------------------- timers

std::optional<Time> TcpConn::NextTimer() const {
  std::optional<Time> t;
  for (const auto& x : {rto_at_, delack_at_, linger_at_, idle_at_}) {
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
      rto_ = std::min(rto_ * 2, layer_.config().rto_max);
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
}

}  // namespace copse::netstack
