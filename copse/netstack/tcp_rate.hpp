// Delivery-rate sampling: per segment sent, a snapshot of how much had been
// delivered and when; per ACK, a rate sample over the interval between the
// newest delivered segment's snapshot and now (delivered bytes divided by
// the longer of its send and ACK intervals), marked application-limited
// when the sender had run out of data while that segment was in flight.
//
// Owned by one connection and driven by its send path: OnSent for every
// segment that leaves (new or again), OnDelivered for every range an ACK
// covers (cumulative or SACK), OnLost for ranges taken as lost, then
// Generate once per ACK. Sequence numbers are TCP's (modulo 2^32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "copse/base/context.hpp"
#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack {

struct RateSample {
  double delivery_rate = 0;   // bytes per second; 0 when no reliable sample
  uint64_t delivered = 0;     // bytes delivered over the interval
  uint64_t prior_delivered = 0;  // the delivered count when the newest acked segment left
  Duration interval{};
  Duration send_elapsed{};
  Duration ack_elapsed{};
  uint32_t tx_in_flight = 0;  // bytes in flight when the newest acked segment left
  uint64_t lost = 0;          // bytes lost since the newest acked segment left
  // Since the newest segment this ACK delivered that was sent only once
  // left: a round trip timed by the send clock, finer than timestamps'
  // milliseconds and free of Karn's ambiguity; zero when there is none.
  Duration rtt{};
  bool is_app_limited = false;
  bool has_data = false;      // the ACK delivered something
};

// A segment taken as lost, with what was true when it was sent.
struct LostPacket {
  uint32_t size = 0;
  uint32_t tx_in_flight = 0;
  uint64_t lost = 0;  // bytes lost since it was sent, itself included
  bool is_app_limited = false;
};

class RateSampler {
 public:
  // [seq, seq + len) left now, with inflight bytes in flight before it.
  // A range sent before is a retransmission: its segments start over.
  void OnSent(uint32_t seq, uint32_t len, uint32_t inflight, Time now);
  // The ACK being processed covers [left, right); segments wholly inside
  // count as delivered once. Segments below the cumulative ACK are then
  // forgotten with Forget.
  void OnDelivered(uint32_t left, uint32_t right, Time now);
  void Forget(uint32_t snd_una);
  // Segments wholly inside [left, right), not delivered and not already
  // lost since their last send, are taken as lost; each is passed to f.
  template <class F>
  void OnLost(uint32_t left, uint32_t right, F&& f);
  // Retransmissions lost again (RACK's rule, RFC 8985): segments in
  // [left, right) sent again, not delivered, sent before the newest segment
  // delivered so far and longer ago than that one's round trip plus
  // reorder_window (a resend delivered sooner than any round trip counts
  // for neither: that was its earlier copy). Each is taken as lost and its
  // range passed to f.
  template <class F>
  void OnLostRetransmissions(uint32_t left, uint32_t right, Time now, Duration reorder_window, F&& f);
  // Finishes the ACK's sample; min_rtt is the smallest RTT seen so far
  // (zero when unknown): shorter intervals give no rate.
  RateSample Generate(Duration min_rtt);
  // The ACK being processed so far: its round-trip sample (RateSample::rtt).
  Duration ack_rtt() const { return rs_.rtt; }
  // The sender has nothing more to send though cwnd would allow it: samples
  // taken until what is in flight now has been delivered are app-limited.
  void MarkAppLimited(uint32_t inflight);
  bool app_limited() const { return app_limited_ != 0; }

  uint64_t delivered() const { return delivered_; }
  uint64_t lost() const { return lost_; }
  std::size_t tracked() const { return sent_.size() - head_; }
  // Gives back the record memory when nothing is in flight.
  void Release();

 private:
  struct Sent {
    uint32_t seq = 0, end = 0;
    uint64_t delivered = 0;     // C.delivered at send
    uint64_t lost = 0;          // C.lost at send
    Time delivered_time{};      // C.delivered_time at send
    Time first_send_time{};
    Time send_time{};
    uint32_t tx_in_flight = 0;  // in flight after it left
    bool is_app_limited = false;
    bool acked = false;
    bool lost_marked = false;
    bool resent = false;
  };
  // Index of the first live record whose end is above seq.
  std::size_t Find(uint32_t seq) const;
  void Snapshot(Sent& s, uint32_t inflight, Time now);

  std::vector<Sent> sent_;  // records from head_ on, in sequence order, disjoint
  std::size_t head_ = 0;
  uint64_t delivered_ = 0;
  uint64_t lost_ = 0;
  uint64_t app_limited_ = 0;  // the delivered count that ends the app-limited phase; 0: none
  Time delivered_time_{};
  Time first_send_time_{};
  Time newest_delivered_send_{};  // the latest send time of a delivered segment
  Duration newest_delivered_rtt_{};  // and that segment's round trip
  Duration min_rtt_ = Duration::max();  // the shortest round trip of a segment sent once
  // The ACK being processed.
  RateSample rs_;
  Time rs_newest_send_{};
  uint32_t rs_newest_end_ = 0;
};

template <class F>
void RateSampler::OnLost(uint32_t left, uint32_t right, F&& f) {
  for (std::size_t i = Find(left); i < sent_.size() && SeqLe(sent_[i].end, right); ++i) {
    Sent& s = sent_[i];
    if (s.acked || s.lost_marked || SeqLt(s.seq, left)) continue;
    s.lost_marked = true;
    uint32_t size = s.end - s.seq;
    lost_ += size;
    f(LostPacket{size, s.tx_in_flight, lost_ - s.lost, s.is_app_limited});
  }
}

template <class F>
void RateSampler::OnLostRetransmissions(uint32_t left, uint32_t right, Time now, Duration reorder_window, F&& f) {
  const Duration wait = newest_delivered_rtt_ + reorder_window;
  for (std::size_t i = Find(left); i < sent_.size() && SeqLe(sent_[i].end, right); ++i) {
    Sent& s = sent_[i];
    if (!s.resent || s.acked || s.lost_marked || s.send_time >= newest_delivered_send_ || now - s.send_time < wait) {
      continue;
    }
    s.lost_marked = true;
    lost_ += s.end - s.seq;
    f(s.seq, s.end);
  }
}

}  // namespace copse::netstack
