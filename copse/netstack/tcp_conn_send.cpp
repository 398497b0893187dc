// The send half: what windows and cwnd let out (retransmissions first), and
// how each segment is built.
#include <algorithm>

#include "copse/netstack/tcp_conn.hpp"

namespace copse::netstack {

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
  const auto& cfg = env_.config();
  // Up to twice cwnd (or the peer's window), within this connection's
  // share of the budget.
  const std::size_t cap = std::min(cfg.snd_buf_max, env_.budget().Share(remote_.addr, cfg.buf_floor));
  std::size_t limit = std::clamp<std::size_t>(std::size_t(cwnd()) * 2, std::min(snd_limit_, cap), cap);
  limit = std::max<std::size_t>(limit, std::min<std::size_t>(snd_wnd_, cap));
  return limit > snd_buf_.size() ? limit - snd_buf_.size() : 0;
}

std::size_t TcpConn::Write(std::span<const uint8_t> data, Time now) {
  std::size_t n = std::min(data.size(), writable());
  if (n == 0) return 0;
  if (!GrowRing(snd_buf_, snd_buf_.size() + n, env_.config().buf_floor)) {
    n = snd_buf_.capacity() - snd_buf_.size();
    if (n == 0) return 0;
  }
  snd_buf_.Append(data.first(n));
  idle_at_.reset();
  TrySend(now);
  env_.Schedule(*this);
  return n;
}

void TcpConn::FillOptions(TcpHeaderOut& h, Time now, bool syn) {
  if (syn) {
    std::size_t ip_hdr = local_.addr.is_v6() ? 40 : 20;
    h.mss = uint16_t(env_.mtu() - ip_hdr - 20);
    if (state_ == TcpState::SynSent) {
      const auto& cfg = env_.config();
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
    const uint8_t max = MaxSackBlocks();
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

// mss_ leaves room for the timestamp alone; the SACK blocks a segment
// carries while data is missing here come out of its payload (as Linux's
// current MSS does), or a full segment would outgrow the MTU and go as two
// IP fragments: twice the chance of loss, and each fragment whose partner
// was lost holds one of the peer's few reassembly slots for half a minute.
uint16_t TcpConn::SendMss() const {
  if (!sack_ok_ || ooo_.empty()) return mss_;
  const std::size_t blocks = std::min<std::size_t>(ooo_.size(), MaxSackBlocks());
  const std::size_t opts = 4 + 8 * blocks;
  return uint16_t(mss_ > opts + 64 ? mss_ - opts : 64);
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
  env_.Output(*this, std::move(pkt));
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
  if (len) rate_.OnSent(seq, uint32_t(len), uint32_t(Pipe()), now);
  env_.Output(*this, std::move(pkt));
  last_ack_sent_ = rcv_nxt_;
  uint32_t edge = rcv_nxt_ + (uint32_t(h.window) << rcv_wscale_);
  if (SeqGt(edge, rcv_adv_) || rcv_adv_ == 0) rcv_adv_ = edge;
  delack_at_.reset();
  segs_unacked_ = 0;
  ack_deferred_ = false;  // this segment carries the ACK
}

void TcpConn::SendDeferredAck(Time now) {
  if (!ack_deferred_) return;
  ack_deferred_ = false;
  SendAck(now);
}

void TcpConn::SendAck(Time now) {
  if (state_ == TcpState::Closed || state_ == TcpState::SynSent) return;
  // Past the peer's window (it shrank under data in flight) an ACK at
  // snd_nxt_ is unacceptable to the peer, which then never hears it; its
  // right edge is (as Linux does).
  const uint32_t wnd_end = snd_una_ + snd_wnd_;
  SendSegment(SeqGt(snd_nxt_, wnd_end) ? wnd_end : snd_nxt_, 0, 0, now);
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
  env_.Output(*this, std::move(pkt));
  ++env_.counters().resets_sent;
}

void TcpConn::ChallengeAck(Time now) {
  if (!env_.ChallengeAckAllowed(now)) return;
  ++env_.counters().challenge_acks;
  SendAck(now);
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
  const uint32_t cwnd = this->cwnd();
  const std::size_t smss = SendMss();
  for (int guard = 0; guard < 4096; ++guard) {
    std::size_t pipe = Pipe();
    if ((in_recovery_ || rto_recovery_) && !resend_.empty()) {
      // A retransmission lost again goes first; what was delivered since
      // it was found lost is dropped.
      SackBlock& b = resend_.front();
      b.left = SeqMax(b.left, snd_una_);
      uint32_t end = b.right;
      for (const auto& sb : scoreboard_) {
        if (SeqLe(sb.left, b.left) && SeqLt(b.left, sb.right)) b.left = sb.right;
        if (SeqGt(sb.left, b.left)) {
          end = SeqMin(end, sb.left);
          break;
        }
      }
      if (!SeqLt(b.left, b.right)) {
        resend_.erase(resend_.begin());
        continue;
      }
      const std::size_t len = std::min<std::size_t>(end - b.left, smss);
      if (pipe + len > cwnd) {
        cwnd_limited_ = true;
        break;
      }
      if (!PaceAllows(now)) break;
      SendSegment(b.left, len, 0, now);
      Paced(len, now);
      if (rtt_timing_ && SeqLt(b.left, rtt_seq_)) rtt_timing_ = false;  // Karn
      b.left += uint32_t(len);
      ++env_.counters().retransmits;
      sent_any = true;
      continue;
    }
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
          len = std::min<std::size_t>(end - seq, smss);
        }
        // The first retransmission of an episode goes out regardless of pipe.
        bool first = seq == snd_una_ && high_rxt_ == snd_una_;
        if (!first && pipe + std::max<std::size_t>(len, 1) > cwnd) {
          cwnd_limited_ = true;
          break;
        }
        if (!PaceAllows(now)) break;
        SendSegment(seq, len, flags, now);
        Paced(len, now);
        high_rxt_ = seq + uint32_t(len) + (flags ? 1 : 0);
        ++env_.counters().retransmits;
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
      std::size_t room_cwnd = cwnd > pipe ? cwnd - pipe : 0;
      std::size_t len = std::min<std::size_t>(avail, smss);
      std::size_t allowed = std::min({len, room_wnd, room_cwnd});
      if (allowed < len) {
        bool nothing_in_flight = snd_nxt_ == snd_una_;
        if (room_cwnd < len && !(nothing_in_flight && room_cwnd > 0)) {
          cwnd_limited_ = true;
          break;
        }
        if (room_wnd < len && !(nothing_in_flight || room_wnd >= max_snd_wnd_ / 2)) break;
        if (allowed == 0) {
          if (room_wnd == 0 && nothing_in_flight && !persist_) {
            persist_ = true;
            rto_at_ = now + rto_;
          }
          break;
        }
      }
      if (env_.config().nagle && allowed < smss && snd_nxt_ != snd_una_) break;
      if (!PaceAllows(now)) break;
      cc_->OnTransmit(uint32_t(pipe), rate_.app_limited(), now);
      uint8_t flags = allowed == avail ? kTcpPsh : 0;
      if (!ts_ok_ && !rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_ + uint32_t(allowed);
        rtt_time_ = now;
      }
      SendSegment(snd_nxt_, allowed, flags, now);
      Paced(allowed, now);
      snd_nxt_ += uint32_t(allowed);
      sent_any = true;
      continue;
    }
    // Out of data with room in cwnd: rate samples from now until what is
    // in flight is delivered show the application's rate, not the path's.
    if (pipe < cwnd) rate_.MarkAppLimited(uint32_t(pipe));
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

}  // namespace copse::netstack
