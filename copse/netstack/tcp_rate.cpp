#include "copse/netstack/tcp_rate.hpp"

#include <algorithm>

namespace copse::netstack {

std::size_t RateSampler::Find(uint32_t seq) const {
  auto it = std::partition_point(sent_.begin() + std::ptrdiff_t(head_), sent_.end(),
                                 [&](const Sent& s) { return SeqLe(s.end, seq); });
  return std::size_t(it - sent_.begin());
}

void RateSampler::Snapshot(Sent& s, uint32_t inflight, Time now) {
  s.delivered = delivered_;
  s.lost = lost_;
  s.delivered_time = delivered_time_;
  s.first_send_time = first_send_time_;
  s.send_time = now;
  s.tx_in_flight = inflight + (s.end - s.seq);
  s.is_app_limited = app_limited_ != 0;
  s.acked = false;
  s.lost_marked = false;
}

void RateSampler::OnSent(uint32_t seq, uint32_t len, uint32_t inflight, Time now) {
  if (len == 0) return;
  if (inflight == 0) first_send_time_ = delivered_time_ = now;
  uint32_t end = seq + len;
  std::size_t i = Find(seq);
  if (i == sent_.size() || SeqGe(seq, sent_.back().end)) {
    // New data: one record at the end.
    Sent s;
    s.seq = seq;
    s.end = end;
    Snapshot(s, inflight, now);
    sent_.push_back(s);
    return;
  }
  // A retransmission: every segment it touches was sent again.
  for (; i < sent_.size() && SeqLt(sent_[i].seq, end); ++i) {
    Snapshot(sent_[i], inflight, now);
    sent_[i].resent = true;
  }
}

void RateSampler::OnDelivered(uint32_t left, uint32_t right, Time now) {
  for (std::size_t i = Find(left); i < sent_.size() && SeqLe(sent_[i].end, right); ++i) {
    Sent& s = sent_[i];
    if (s.acked || SeqLt(s.seq, left)) continue;
    s.acked = true;
    delivered_ += s.end - s.seq;
    delivered_time_ = now;
    const Duration rtt = now - s.send_time;
    // A resend delivered sooner than any round trip was an earlier copy's
    // delivery (RFC 8985's ambiguity rule): taken as its own, the next
    // resends were found lost within a fraction of a round trip, and a
    // third of all resends at 1% of loss went twice.
    if (s.send_time > newest_delivered_send_ && (!s.resent || rtt >= min_rtt_)) {
      newest_delivered_send_ = s.send_time;
      newest_delivered_rtt_ = rtt;
    }
    if (!s.resent) {
      min_rtt_ = std::min(min_rtt_, rtt);
      if (rs_.rtt == Duration::zero() || rtt < rs_.rtt) rs_.rtt = std::max<Duration>(rtt, std::chrono::nanoseconds(1));
    }
    // The newest segment delivered by this ACK sets the sample's start.
    bool newest = !rs_.has_data || s.send_time > rs_newest_send_ ||
                  (s.send_time == rs_newest_send_ && SeqGt(s.end, rs_newest_end_));
    if (newest) {
      rs_.has_data = true;
      rs_.prior_delivered = s.delivered;
      rs_.is_app_limited = s.is_app_limited;
      rs_.send_elapsed = s.send_time - s.first_send_time;
      rs_.ack_elapsed = now - s.delivered_time;
      rs_.tx_in_flight = s.tx_in_flight;
      rs_.lost = lost_ - s.lost;
      rs_newest_send_ = s.send_time;
      rs_newest_end_ = s.end;
      first_send_time_ = s.send_time;
    }
  }
}

void RateSampler::Forget(uint32_t snd_una) {
  while (head_ < sent_.size() && SeqLe(sent_[head_].end, snd_una)) ++head_;
  if (head_ == sent_.size()) {
    sent_.clear();
    head_ = 0;
  } else if (head_ > 64 && head_ * 2 > sent_.size()) {
    sent_.erase(sent_.begin(), sent_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

RateSample RateSampler::Generate(Duration min_rtt) {
  RateSample rs = rs_;
  rs_ = RateSample{};
  // The app-limited phase ends once its last byte has been delivered.
  if (app_limited_ && delivered_ > app_limited_) app_limited_ = 0;
  if (!rs.has_data) return rs;
  rs.interval = std::max(rs.send_elapsed, rs.ack_elapsed);
  rs.delivered = delivered_ - rs.prior_delivered;
  // Shorter than a round trip: the ACKs came compressed, not the data fast.
  if (rs.interval < min_rtt || rs.interval <= Duration::zero()) return rs;
  rs.delivery_rate = double(rs.delivered) / std::chrono::duration<double>(rs.interval).count();
  return rs;
}

void RateSampler::MarkAppLimited(uint32_t inflight) { app_limited_ = std::max<uint64_t>(delivered_ + inflight, 1); }

void RateSampler::Release() {
  if (tracked() != 0) return;
  sent_.clear();
  sent_.shrink_to_fit();
  head_ = 0;
}

}  // namespace copse::netstack
