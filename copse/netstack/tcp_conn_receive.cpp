// The receive half: data into the ring (out-of-order pieces past its end),
// the window we offer, and receive-buffer auto-tuning.
#include <algorithm>
#include <bit>

#include "copse/netstack/tcp_conn.hpp"
#include "copse/netstack/tcp_sack.hpp"

namespace copse::netstack {

using std::chrono::milliseconds;

std::size_t TcpConn::Read(std::span<uint8_t> buf, Time now) {
  std::size_t n = std::min(buf.size(), rcv_buf_.size());
  if (n == 0) return 0;
  rcv_buf_.CopyOut(0, n, buf.data());
  rcv_buf_.Consume(n);
  rcv_copied_ += uint32_t(n);
  AutoTune(now);
  if (rcv_buf_.empty() && ooo_.empty()) ReleaseDrained(now);
  MaybeWindowUpdate(now);
  env_.Schedule(*this);
  return n;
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
    // What lies inside the window we offered is always stored, budget or
    // not: the window was a promise, and the sender would only resend it
    // into the same window. The budget is kept by what the window offers
    // (each connection's share), not by dropping what it let in.
    if (!GrowRing(rcv_buf_, rcv_buf_.size() + off + payload.size(),
                  std::max(env_.config().buf_floor, rcv_buf_.size() + room))) {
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
    } else {
      // A full list still takes what extends a block it holds: refused, the
      // segment is a hole the sender cannot see, resent after whatever
      // follows it is SACKed, and every such hole it then leaves keeps
      // the list full.
      const uint32_t end = seq + uint32_t(payload.size());
      InsertBlock(ooo_, seq, end);
      if (ooo_.size() > kMaxOoo) {
        ooo_.erase(std::find_if(ooo_.begin(), ooo_.end(), [&](const SackBlock& b) { return b.left == seq; }));
      } else {
        last_ooo_seq_ = seq;
      }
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
    segs_unacked_ = uint8_t(std::min(segs_unacked_ + (had_ooo ? 0 : 1), 255));
    if (had_ooo) {
      SendAck(now);  // filling a hole: the sender in recovery hears at once
    } else if (segs_unacked_ >= 2 || payload.size() < rcv_mss_ / 2) {
      // Every second segment, and short segments (the end of a write the
      // peer waits on), are acknowledged at once, or at the end of the
      // batch they came in: once for the batch.
      if (!ack_deferred_) {
        ack_deferred_ = env_.DeferAck(*this);
        if (!ack_deferred_) SendAck(now);
      }
    } else if (!delack_at_) {
      delack_at_ = now + env_.config().delayed_ack;
    }
    Notify();
  } else {
    SendAck(now);  // duplicate ACK carrying SACK: the sender learns of the hole
  }
}

void TcpConn::AutoTune(Time now) {
  Duration rtt = rcv_rtt_ != Duration::zero() ? rcv_rtt_
                 : rtt_.has_sample()  ? rtt_.srtt()
                                              : milliseconds(100);
  if (now - rcv_epoch_time_ < rtt) return;
  std::size_t bytes = rcv_copied_;
  const auto& cfg = env_.config();
  BufferBudget& budget = env_.budget();
  const std::size_t cap = std::min(cfg.rcv_buf_max, budget.Share(remote_.addr, cfg.buf_floor));
  // The application took half the window or more in one round trip: the
  // window, not the reader, may be what holds the sender back. It grows
  // in powers of two, as the ring does, up to this connection's share.
  if (bytes * 2 >= rcv_limit_ && rcv_limit_ < cap) {
    std::size_t next = std::min(cap, std::bit_ceil(std::max(rcv_limit_ * 2, bytes * 2)));
    if (budget.Fits(remote_.addr, next - rcv_limit_)) {
      rcv_limit_ = next;
    }
  } else if (rcv_limit_ > cap) {
    // More streams share the budget now: offer less from here on (the
    // edge already advertised stays where it is).
    rcv_limit_ = cap;
  }
  rcv_epoch_time_ = now;
  rcv_copied_ = 0;
}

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
  // Nor by rounding to the scale: a peer that sent up to the edge it saw
  // would find its data past the new one, and its ACKs, sent at that
  // edge, unacceptable here. Round up instead (the few bytes more are
  // taken in: the acceptance test honours the furthest edge offered).
  uint32_t field = w >> rcv_wscale_;
  if ((uint64_t(field) << rcv_wscale_) < offered) ++field;
  return uint16_t(std::min<uint32_t>(field, 65535));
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

}  // namespace copse::netstack
