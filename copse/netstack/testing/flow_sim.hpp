// Test fixture: one sender driving a congestion control through a
// bottleneck on a fake clock, without the rest of TCP. Every packet is
// new data with its own number (no retransmission, so loss only costs
// rate); the receiver acknowledges each packet as it arrives; a packet is
// taken as lost once three later ones were acknowledged. The sender paces
// when the control asks it to and marks itself application-limited when
// it runs out of data.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "copse/netstack/tcp_cc.hpp"
#include "copse/netstack/tcp_rate.hpp"
#include "copse/testing/fake_clock.hpp"
#include "copse/testing/packet_link.hpp"

namespace copse::netstack::testing {

class FlowSim {
 public:
  static constexpr uint32_t kMss = 1000;
  static constexpr uint32_t kPacketThresh = 3;

  // fwd: the data direction (rate, queue, loss); back: the ACK direction.
  FlowSim(copse::testing::LinkOptions fwd, copse::testing::LinkOptions back)
      : fwd_(std::move(fwd), [this] { return clock.Now(); }), back_(std::move(back), [this] { return clock.Now(); }) {
    fwd_.SetReceiver([this](std::span<Packet> p) { Receive(p); });
    back_.SetReceiver([this](std::span<Packet> p) { OnAckPacket(p); });
  }

  void Start(CcAlgorithm a, bool paced = true, uint64_t seed = 7) {
    // As after a handshake: one RTT sample, the initial window of 10.
    cc_ = NewCongestionControl(a, CcInit{kMss, 10 * kMss, Duration::zero(), seed, clock.Now(), paced});
    TrySend();
  }
  CongestionControl& cc() { return *cc_; }
  copse::testing::PacketLink& fwd() { return fwd_; }

  // Bytes the application still offers (unlimited by default); the sender
  // is application-limited when it runs out.
  void SetAppBudget(std::optional<uint64_t> bytes) { app_budget_ = bytes; }
  // Called after every ACK the control processed.
  std::function<void(const AckEvent&)> on_ack;

  void RunFor(Duration d) {
    Time end = clock.Now() + d;
    while (clock.Now() < end) {
      if (!fwd_.NextDeadline() && !back_.NextDeadline() && !sent_at_.empty()) Timeout();
      std::optional<Time> next;
      // A pacing time already past only gates sending; it is no event.
      std::optional<Time> pace = pace_at_ && *pace_at_ > clock.Now() ? pace_at_ : std::nullopt;
      for (auto t : {fwd_.NextDeadline(), back_.NextDeadline(), pace}) {
        if (t && (!next || *t < *next)) next = std::max(*t, clock.Now());
      }
      Time to = next ? std::min(*next, end) : end;
      clock.Advance(to - clock.Now());
      fwd_.Poll(clock.Now());
      back_.Poll(clock.Now());
      TrySend();
    }
  }

  // Bytes delivered to the receiver, and RTT samples, since the last Reset.
  void ResetCounts() {
    delivered_bytes_ = 0;
    rtts_.clear();
    lost_packets_ = 0;
  }
  uint64_t delivered_bytes() const { return delivered_bytes_; }
  uint64_t lost_packets() const { return lost_packets_; }
  uint64_t recoveries() const { return recoveries_; }
  const std::vector<Duration>& rtts() const { return rtts_; }
  Duration min_rtt() const { return min_rtt_; }
  uint32_t inflight() const { return inflight_; }

  copse::testing::FakeClock clock;

 private:
  static uint32_t SeqOf(uint64_t pn) { return uint32_t(pn * kMss); }

  static Packet Numbered(uint64_t pn, std::size_t size) {
    Packet p = NewPacket();
    p->resize(size);
    std::memcpy(p->data(), &pn, sizeof pn);
    return p;
  }
  static uint64_t NumberOf(const Packet& p) {
    uint64_t pn;
    std::memcpy(&pn, p->data(), sizeof pn);
    return pn;
  }

  void TrySend() {
    if (!cc_) return;
    for (;;) {
      if (app_budget_ && *app_budget_ < kMss) {
        if (inflight_ < cc_->cwnd()) sampler_.MarkAppLimited(inflight_);
        return;
      }
      if (inflight_ + kMss > cc_->cwnd()) {
        cwnd_limited_ = true;
        return;
      }
      double rate = cc_->pacing_rate();
      if (rate > 0 && pace_at_ && clock.Now() < *pace_at_) return;
      cc_->OnTransmit(inflight_, sampler_.app_limited(), clock.Now());
      uint64_t pn = next_pn_++;
      sampler_.OnSent(SeqOf(pn), kMss, inflight_, clock.Now());
      inflight_ += kMss;
      sent_at_[pn] = clock.Now();
      if (app_budget_) *app_budget_ -= kMss;
      if (rate > 0) {
        Time from = pace_at_ ? std::max(*pace_at_, clock.Now()) : clock.Now();
        pace_at_ = from + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kMss / rate));
      } else {
        pace_at_.reset();
      }
      Packet p = Numbered(pn, kMss);
      fwd_.Send(std::span<Packet>(&p, 1));
    }
  }

  // Everything in flight was lost: what the retransmission timer finds.
  void Timeout() {
    uint32_t outstanding = inflight_;
    for (auto& [pn, t] : sent_at_) {
      sampler_.OnLost(SeqOf(pn), SeqOf(pn) + kMss, [&](const LostPacket& l) { cc_->OnPacketLost(l, clock.Now()); });
      ++lost_packets_;
    }
    sent_at_.clear();
    inflight_ = 0;
    in_recovery_ = false;
    cc_->OnRto(outstanding, true, clock.Now());
    pace_at_.reset();
    TrySend();
  }

  void Receive(std::span<Packet> pkts) {
    for (auto& p : pkts) {
      delivered_bytes_ += p->size();
      Packet ack = Numbered(NumberOf(p), 40);
      back_.Send(std::span<Packet>(&ack, 1));
    }
  }

  void OnAckPacket(std::span<Packet> pkts) {
    for (auto& p : pkts) OnAck(NumberOf(p));
    TrySend();
  }

  void OnAck(uint64_t pn) {
    Time now = clock.Now();
    auto it = sent_at_.find(pn);
    if (it == sent_at_.end()) return;  // taken as lost already
    AckEvent ev;
    ev.now = now;
    ev.prior_inflight = inflight_;
    ev.rtt = now - it->second;
    min_rtt_ = std::min(min_rtt_, ev.rtt);
    srtt_ = srtt_ == Duration::zero() ? ev.rtt : (srtt_ * 7 + ev.rtt) / 8;
    rtts_.push_back(ev.rtt);
    sampler_.OnDelivered(SeqOf(pn), SeqOf(pn) + kMss, now);
    sent_at_.erase(it);
    inflight_ -= kMss;
    ev.newly_acked = kMss;
    while (!sent_at_.empty() && sent_at_.begin()->first + kPacketThresh <= pn) {
      uint64_t lost = sent_at_.begin()->first;
      sent_at_.erase(sent_at_.begin());
      sampler_.OnLost(SeqOf(lost), SeqOf(lost) + kMss, [&](const LostPacket& l) { cc_->OnPacketLost(l, now); });
      inflight_ -= kMss;
      ev.newly_lost += kMss;
      ++lost_packets_;
    }
    if (ev.newly_lost && !in_recovery_) {
      in_recovery_ = true;
      recovery_end_ = next_pn_;
      ++recoveries_;
      cc_->OnEnterRecovery(ev.prior_inflight, now);
    } else if (in_recovery_ && pn >= recovery_end_) {
      in_recovery_ = false;
      cc_->OnExitRecovery(false, now);
    }
    sampler_.Forget(sent_at_.empty() ? SeqOf(next_pn_) : SeqOf(sent_at_.begin()->first));
    ev.rs = sampler_.Generate(min_rtt_);
    ev.inflight = inflight_;
    ev.delivered = sampler_.delivered();
    ev.srtt = srtt_;
    ev.in_recovery = in_recovery_;
    ev.cwnd_limited = cwnd_limited_;
    cwnd_limited_ = false;
    cc_->OnAck(ev);
    if (cc_->holding_inflight()) sampler_.MarkAppLimited(inflight_);
    if (on_ack) on_ack(ev);
  }

  copse::testing::PacketLink fwd_;
  copse::testing::PacketLink back_;
  std::unique_ptr<CongestionControl> cc_;
  RateSampler sampler_;
  std::map<uint64_t, Time> sent_at_;  // packets in flight: number -> send time
  uint64_t next_pn_ = 0;
  uint32_t inflight_ = 0;
  bool cwnd_limited_ = false;
  bool in_recovery_ = false;
  uint64_t recovery_end_ = 0;
  std::optional<Time> pace_at_;
  std::optional<uint64_t> app_budget_;
  Duration min_rtt_ = Duration::max();
  Duration srtt_{};
  uint64_t delivered_bytes_ = 0;
  uint64_t lost_packets_ = 0;
  uint64_t recoveries_ = 0;
  std::vector<Duration> rtts_;
};

}  // namespace copse::netstack::testing
