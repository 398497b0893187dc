// Test fixture: one TcpConn alone over a capturing environment, so a test
// puts it in a state directly (SynSent(), Established()), feeds it the
// peer's segments one by one and asserts the exact segments it sends.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "copse/netstack/tcp_conn.hpp"
#include "copse/netstack/tcp_env.hpp"
#include "copse/netstack/tcp_segment.hpp"
#include "copse/testing/fake_clock.hpp"

namespace copse::netstack::testing {

// A segment the connection sent: the packet and its parsed header.
struct SentSegment {
  Packet pkt;
  TcpSegment seg;
};

class CaptureEnv final : public TcpEnv {
 public:
  explicit CaptureEnv(const copse::testing::FakeClock& clock) : epoch_(clock.Now()) {}

  const TcpConfig& config() const override { return config_; }
  std::size_t mtu() const override { return 1280; }
  uint32_t TsClock(Time now) const override {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count());
  }
  TcpStats& counters() override { return stats_; }
  void Output(TcpConn&, Packet pkt) override { Capture(std::move(pkt)); }
  void SendResetFor(const asio::ip::address&, const TcpSegment& seg) override {
    if (seg.has(kTcpRst)) return;
    TcpHeaderOut h = ResetFor(seg);
    Packet pkt = NewTcpPacket(TcpHeaderLen(h), 0);
    WriteTcpHeader(*pkt, h, asio::ip::address_v4::any(), asio::ip::address_v4::any());
    Capture(std::move(pkt));
  }
  bool ChallengeAckAllowed(Time) override { return true; }
  bool DeferAck(TcpConn&) override {
    if (batching_) ++deferred_;
    return batching_;
  }
  BufferBudget& budget() override { return budget_; }
  void Schedule(TcpConn&) override {}
  void Remove(TcpConn&) override { ++removed_; }
  void EnteredTimeWait(TcpConn&) override { ++time_wait_; }
  void LeftTimeWait() override { --time_wait_; }

  TcpConfig config_;
  TcpStats stats_;
  bool batching_ = false;  // as if inside a batch of input: ACKs wait for its end
  int deferred_ = 0;
  std::vector<SentSegment> sent_;
  int malformed_ = 0;
  int removed_ = 0;
  int time_wait_ = 0;

 private:
  void Capture(Packet pkt) {
    auto seg = ParseTcpSegment(pkt->bytes());
    if (!seg) {
      ++malformed_;
      return;
    }
    sent_.push_back(SentSegment{std::move(pkt), *seg});
  }

  Time epoch_;
  BufferBudget budget_{TcpConfig{}.stack_buf_max, TcpConfig{}.peer_buf_max};
};

class ConnFixture {
 public:
  static constexpr uint32_t kIss = 1000;     // ours (fixed_isn)
  static constexpr uint32_t kPeerIss = 5000;
  static constexpr uint16_t kPeerWindow = 65535;
  static constexpr uint8_t kPeerWscale = 7;

  ConnFixture() : env_(clock_) {
    conn_ = std::make_shared<TcpConn>(env_, AddrPort{asio::ip::make_address("10.0.0.1"), 40000},
                                      AddrPort{asio::ip::make_address("10.0.0.2"), 80});
  }

  Time now() const { return clock_.Now(); }
  void Advance(Duration d) { clock_.Advance(d); }
  TcpConn& conn() { return *conn_; }
  CaptureEnv& env() { return env_; }
  std::vector<SentSegment>& sent() { return env_.sent_; }
  // The segments sent so far, forgotten by the fixture.
  std::vector<SentSegment> TakeSent() { return std::exchange(env_.sent_, {}); }

  // Our SYN is out (it is the one segment in sent()).
  void SynSent() { conn_->StartConnect(kIss, 0, now()); }

  // The handshake done with a peer that offered MSS 1240 and, when asked,
  // window scaling, SACK and timestamps; nothing is left in sent().
  void Established(bool options = true) {
    SynSent();
    TcpHeaderOut h = Peer(kTcpSyn | kTcpAck);
    h.seq = kPeerIss;
    h.ack = kIss + 1;
    h.window = kPeerWindow;  // never scaled in a SYN
    h.mss = 1240;
    if (options) {
      h.wscale = kPeerWscale;
      h.sack_permitted = true;
      h.ts = true;
      h.ts_val = peer_ts_;
      h.ts_ecr = sent()[0].seg.opts.ts_val.value_or(0);
    }
    Receive(h);
    env_.sent_.clear();
  }

  // A header from the peer at its next sequence number, acknowledging
  // everything we sent, with its timestamp when those are on.
  TcpHeaderOut Peer(uint8_t flags) {
    TcpHeaderOut h;
    h.src_port = 80;
    h.dst_port = 40000;
    h.seq = peer_nxt_;
    h.ack = kIss + 1 + acked_;
    h.flags = flags;
    h.window = uint16_t(kPeerWindow);
    if (conn_->ts_enabled()) {
      h.ts = true;
      h.ts_val = ++peer_ts_;
    }
    return h;
  }

  // Delivers one segment from the peer with the given payload.
  void Receive(const TcpHeaderOut& h, std::span<const uint8_t> payload = {}) {
    Packet pkt = NewTcpPacket(TcpHeaderLen(h), payload.size());
    if (!payload.empty()) std::memcpy(pkt->data() + TcpHeaderLen(h), payload.data(), payload.size());
    WriteTcpHeader(*pkt, h, asio::ip::make_address("10.0.0.2"), asio::ip::make_address("10.0.0.1"));
    auto seg = ParseTcpSegment(pkt->bytes());
    conn_->OnSegment(*seg, now());
    if (seg->has(kTcpSyn)) peer_nxt_ = seg->seq + 1;
  }
  // n bytes of data from the peer at offset off past its next sequence
  // number (off > 0: out of order); in order, the peer's next moves on.
  void ReceiveData(std::size_t n, uint32_t off = 0, uint8_t flags = kTcpAck) {
    TcpHeaderOut h = Peer(flags);
    h.seq = peer_nxt_ + off;
    std::vector<uint8_t> data(n, uint8_t(off));
    Receive(h, data);
    if (off == 0) peer_nxt_ += uint32_t(n);
  }
  uint32_t peer_nxt() const { return peer_nxt_; }
  // Moves the peer's next sequence number past n bytes it sent out of order.
  void SkipPeer(uint32_t n) { peer_nxt_ += n; }
  // From now on the peer's segments acknowledge n bytes of our data.
  void Acknowledge(uint32_t n) { acked_ = n; }

  // The segments given to fn arrive as one batch of input.
  template <class F>
  void InOneBatch(F&& fn) {
    env_.batching_ = true;
    fn();
    env_.batching_ = false;
    conn_->SendDeferredAck(now());
  }

  // Runs the connection's timers due by now.
  void RunTimers() {
    auto t = conn_->NextTimer();
    if (t && *t <= now()) conn_->OnTimer(now());
  }

 private:
  copse::testing::FakeClock clock_;
  CaptureEnv env_;
  std::shared_ptr<TcpConn> conn_;
  uint32_t peer_nxt_ = kPeerIss;
  uint32_t peer_ts_ = 7000;
  uint32_t acked_ = 0;
};

}  // namespace copse::netstack::testing
