// One TCP connection: the state machine, send and receive buffers,
// retransmission, SACK-based loss recovery and congestion control.
//
// Owned by its TcpLayer (and shared with the socket that uses it); runs
// under the stack's core lock like the layer. Everything it needs from outside comes
// through a TcpEnv, so a test can drive one alone and see every segment.
// The code is split by mechanism:
//   tcp_conn.cpp           states, opening and closing, buffers, timers
//   tcp_conn_receive.cpp   in-order and out-of-order data, window, auto-tuning
//   tcp_conn_send.cpp      what goes out and how each segment is built
//   tcp_conn_recovery.cpp  ACKs, the SACK scoreboard, fast recovery, RTO,
//                          tail loss probes and congestion control's hooks
//   tcp_conn_congestion.cpp  rate samples, the congestion control (tcp_cc.hpp)
//                          fed from them, and pacing on one timer
//   tcp_rtt.hpp            the round-trip estimate and timeout
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/netstack/tcp_buffer.hpp"
#include "copse/netstack/tcp_cc.hpp"
#include "copse/netstack/tcp_env.hpp"
#include "copse/netstack/tcp_rate.hpp"
#include "copse/netstack/tcp_rtt.hpp"
#include "copse/netstack/tcp_segment.hpp"
#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack {

class TcpListener;

// Told that a connection or listener changed: data or space arrived, it
// became established, or it ended. Called under the core lock, from inside
// the layer: it must not call back into the layer synchronously.
class TcpObserver {
 public:
  virtual ~TcpObserver() = default;
  virtual void OnTcpEvent() = 0;
};

enum class TcpState : uint8_t {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
const char* TcpStateName(TcpState s);
// Whether a connection aborted in this state tells its peer with RST: once
// it has a peer that would otherwise wait for it, until that peer is gone.
bool AbortSendsRst(TcpState s);

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(TcpEnv& env, const AddrPort& local, const AddrPort& remote);
  ~TcpConn();

  TcpState state() const { return state_; }
  const AddrPort& local() const { return local_; }
  const AddrPort& remote() const { return remote_; }
  // Set once the connection failed or was reset; kind Refused, Timeout or Closed.
  const std::optional<Error>& error() const { return error_; }
  // The handshake completed at some point (reads and writes make sense).
  bool connected() const { return connected_; }

  // Bytes ready to read; Read copies up to buf.size() of them.
  std::size_t readable() const { return rcv_buf_.size(); }
  std::size_t Read(std::span<uint8_t> buf, Time now);
  // The peer's FIN arrived and every byte before it has been read.
  bool at_eof() const { return fin_received_ && rcv_buf_.empty(); }

  // Send-buffer space; Write copies up to that much and returns the count.
  std::size_t writable() const;
  std::size_t Write(std::span<const uint8_t> data, Time now);
  // Ends our side with a FIN after the buffered data.
  void CloseWrite(Time now);
  bool write_closed() const { return fin_queued_; }
  // Closes both directions: FIN as CloseWrite, or RST when received data
  // was left unread; the connection lingers to deliver what is buffered.
  void Close(Time now);
  // Sends RST and ends at once.
  void Abort(Time now);

  void SetObserver(TcpObserver* o) { observer_ = o; }

  // Read-outs for tests and benchmarks.
  uint32_t cwnd() const { return cc_ ? cc_->cwnd() : kInitialWindowSegments * mss_; }
  uint32_t ssthresh() const { return cc_ ? cc_->ssthresh() : UINT32_MAX; }
  // Made once the connection is established.
  const CongestionControl* congestion() const { return cc_.get(); }
  Duration srtt() const { return rtt_.srtt(); }
  std::optional<Time> pace_at() const { return pace_at_; }
  uint32_t snd_wnd() const { return snd_wnd_; }
  uint32_t rcv_wnd() const;
  uint8_t rcv_wscale() const { return rcv_wscale_; }
  std::size_t rcv_buf_limit() const { return rcv_limit_; }
  uint16_t mss() const { return mss_; }
  Duration rto() const { return rto_; }
  std::optional<Time> rto_at() const { return rto_at_; }
  bool sack_enabled() const { return sack_ok_; }
  bool ts_enabled() const { return ts_ok_; }
  uint8_t snd_wscale() const { return snd_wscale_; }
  std::size_t buffered_memory() const { return rcv_buf_.capacity() + snd_buf_.capacity(); }

  // Driven by the owner (the layer, or a test's fixture). The owner calls
  // its TcpEnv::Schedule after each, as the connection does for user calls.
  void StartConnect(uint32_t iss, uint32_t ts_offset, Time now);
  void StartPassive(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                    const std::shared_ptr<TcpListener>& l, Time now);
  // As StartPassive, for the SYN a SYN cookie brought back: the SYN-ACK
  // went out already (its iss the cookie), the peer's ACK comes next.
  void StartFromCookie(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
                       const std::shared_ptr<TcpListener>& l, Time now);
  void OnSegment(const TcpSegment& seg, Time now);
  void OnTimer(Time now);
  std::optional<Time> NextTimer() const;
  // The end of the input batch an ACK was deferred to.
  void SendDeferredAck(Time now);

 private:
  friend class TcpLayer;

  static constexpr uint32_t kDupThresh = 3;
  static constexpr std::size_t kMaxScoreboard = 64;
  static constexpr std::size_t kMaxOoo = 64;
  static constexpr uint32_t kInitialWindowSegments = 10;
  static constexpr Duration kIdleRelease = std::chrono::seconds(1);
  // A drained ring this small goes at once (ReleaseDrained).
  static constexpr std::size_t kReleaseAtOnce = 4096;
  static constexpr Duration kOutOfWindowAckInterval = std::chrono::milliseconds(500);
  static constexpr std::size_t kTsOptionLen = 12;

  void SetState(TcpState to, Time now);
  void OnSynSent(const TcpSegment& seg, Time now);
  void OnSynchronized(const TcpSegment& seg, Time now);
  void AnswerUnacceptable(const TcpSegment& seg, Time now);
  bool ProcessAck(const TcpSegment& seg, Time now);
  void ProcessData(const TcpSegment& seg, Time now);
  void ProcessFin(Time now);
  void UpdateSack(const TcpSegment& seg);
  void OnNewAck(uint32_t ack, const TcpSegment& seg, Time now);
  void OnDupAck(const TcpSegment& seg, Time now);
  void EnterRecovery(Time now);
  void OnRto(Time now);
  void AutoTune(Time now);
  void TakeOptions(const TcpSegment& syn);
  void TakeSyn(const TcpSegment& syn, uint32_t iss, uint32_t ts_offset,
               const std::shared_ptr<TcpListener>& l, Time now);

  // Sends what windows and cwnd allow; retransmissions first.
  void TrySend(Time now);
  void SendSegment(uint32_t seq, std::size_t len, uint8_t flags, Time now);
  void SendSyn(Time now);
  void SendAck(Time now);
  void SendRst(uint32_t seq, Time now);
  void ChallengeAck(Time now);
  void ArmRto(Time now);
  void SendProbe(Time now);
  void FillOptions(TcpHeaderOut& h, Time now, bool syn);
  // SACK blocks a segment has room for beside the timestamp (or without it).
  uint8_t MaxSackBlocks() const { return ts_ok_ ? 3 : 4; }
  // The payload a segment sent now may carry: mss_ less its SACK blocks.
  uint16_t SendMss() const;
  uint16_t WindowField() const;
  std::size_t Pipe() const;
  std::size_t SackedBytes() const;
  // The peer's cumulative ACK stops at data it said it held: it dropped
  // what it had SACKed (Linux prunes its out-of-order queue when short of
  // memory), and no SACK of it can be trusted.
  bool SackReneged() const;
  uint32_t data_end() const;  // sequence number after the last buffered byte
  void MaybeWindowUpdate(Time now);
  void Fail(Error e, Time now);
  void Finish(Time now);  // to Closed: leaves the table
  void Notify();
  // Gives back the rings that hold no data (those of at most up_to bytes).
  void ReleaseIdleBuffers(std::size_t up_to = SIZE_MAX);
  // A ring was just drained (read out, or acknowledged).
  void ReleaseDrained(Time now);
  void ReleaseBuffers();
  // Tells the budget whether this connection holds ring memory now.
  void NoteHolding();
  bool GrowRing(ByteRing& r, std::size_t need, std::size_t guaranteed);
  void UpdateLost();
  void EnterTimeWait(Time now);
  void Established(Time now);
  Duration ComputeRto() const;
  bool fin_acked() const { return fin_sent_ && SeqGt(snd_una_, fin_seq_); }
  uint32_t TsNow(Time now) const;

  // Congestion control (tcp_conn_congestion.cpp).
  void StartCongestionControl(Time now);
  // An RTT sample taken from the ACK being processed.
  void NoteRttSample(Duration r);
  // Data in [from, end) not SACKed is lost: the holes between high_rxt_
  // and rxt_end_ in recovery (what was resent below high_rxt_ is in flight
  // again), everything outstanding after a timeout.
  void MarkLost(uint32_t from, uint32_t end, Time now);
  // After an ACK: the rate sample and the control's update.
  void OnAckProcessed(uint64_t delivered_before, uint32_t flight_before, Time now);
  // Whether pacing lets a segment go now; if not, pace_at_ is set.
  bool PaceAllows(Time now);
  double PacingRate() const;  // bytes per second; 0: not pacing
  void Paced(std::size_t bytes, Time now);

  TcpEnv& env_;
  AddrPort local_;
  AddrPort remote_;
  TcpObserver* observer_ = nullptr;
  std::weak_ptr<TcpListener> listener_;  // while half-open
  std::optional<Error> error_;
  TcpState state_ = TcpState::Closed;
  bool connected_ = false;
  bool fin_queued_ = false;    // CloseWrite/Close asked for a FIN
  bool fin_sent_ = false;      // FIN occupies sequence number data_end()
  bool fin_received_ = false;
  bool closed_by_user_ = false;
  bool passive_ = false;       // made by a listener, handed to it once established
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  bool in_recovery_ = false;   // fast recovery (RFC 6675) in progress
  bool rto_recovery_ = false;  // resending after a timeout
  bool persist_ = false;       // zero-window probing
  bool rtt_timing_ = false;    // rtt_seq_ is being timed (no timestamps)
  bool tlp_armed_ = false;     // rto_at_ is a tail loss probe's time
  bool tlp_sent_ = false;      // a probe went out since the last new ACK
  bool ack_deferred_ = false;  // an ACK is owed at the end of the input batch
  bool holding_ = false;       // counted among the budget's holders
  uint8_t snd_wscale_ = 0;     // shift applied to the peer's window field
  uint8_t rcv_wscale_ = 0;     // shift the peer applies to ours
  uint8_t retries_ = 0;        // consecutive timeouts
  uint8_t dupacks_ = 0;
  uint8_t segs_unacked_ = 0;   // full segments received since our last ACK
  uint16_t mss_ = 536;         // payload per segment we send (options excluded)
  uint16_t rcv_mss_ = 536;     // largest payload we expect

  // Send sequence space. Bytes [snd_una_, snd_nxt_) are in flight (SYN and
  // FIN included); the send buffer holds data from snd_una_ (or iss_+1).
  uint32_t iss_ = 0;
  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t snd_wl1_ = 0;
  uint32_t snd_wl2_ = 0;
  uint32_t snd_wnd_ = 0;
  uint32_t max_snd_wnd_ = 0;
  uint32_t high_rxt_ = 0;       // retransmission has covered [snd_una_, high_rxt_)
  uint32_t rxt_end_ = 0;        // holes below this are taken as lost
  uint32_t recovery_point_ = 0;
  uint32_t rtt_seq_ = 0;
  std::vector<SackBlock> scoreboard_;  // SACKed ranges above snd_una_, sorted, disjoint
  std::vector<SackBlock> resend_;      // retransmissions found lost again, to send once more

  // Receive sequence space. rcv_buf_ holds in-order unread bytes; bytes
  // that came out of order sit past its size, described by ooo_.
  uint32_t irs_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t rcv_adv_ = 0;        // right edge of the window last advertised
  uint32_t ts_recent_ = 0;
  uint32_t ts_offset_ = 0;
  uint32_t last_ack_sent_ = 0;
  uint32_t rcv_copied_ = 0;     // auto-tuning: bytes the application read this epoch
  std::vector<SackBlock> ooo_;  // received above rcv_nxt_, sorted, disjoint
  uint32_t last_ooo_seq_ = 0;   // latest out-of-order arrival: its block is reported first
  uint32_t fin_seq_ = 0;        // our FIN's sequence number, once sent
  uint32_t rcv_fin_seq_ = 0;    // the peer's FIN, once seen (maybe ahead of rcv_nxt_)
  bool rcv_fin_seen_ = false;

  std::unique_ptr<CongestionControl> cc_;
  RateSampler rate_;
  Duration ack_rtt_{};              // the ACK being processed gave this RTT sample
  Duration min_rtt_ = Duration::max();
  uint32_t newly_lost_ = 0;         // bytes the ACK being processed showed lost
  bool cwnd_limited_ = false;       // sending was held back by cwnd since the last ACK
  Time next_send_time_{};           // pacing: when the next byte is due

  std::size_t rcv_limit_ = 0;   // receive buffer the window is drawn from
  std::size_t snd_limit_ = 0;
  ByteRing rcv_buf_;
  ByteRing snd_buf_;

  RttEstimator rtt_;
  Duration rto_{};
  Duration rcv_rtt_{};          // receiver-side RTT estimate from timestamps
  Time rtt_time_{};
  Time rcv_epoch_time_{};
  std::optional<Time> rto_at_;      // retransmission or persist timer
  std::optional<Time> delack_at_;
  std::optional<Time> linger_at_;   // TIME-WAIT, FIN-WAIT-2 or lingering close
  std::optional<Time> idle_at_;     // give buffers back after a quiet spell
  std::optional<Time> pace_at_;     // pacing holds the next segment until then
  std::optional<Time> last_oow_ack_;   // latest answer to a bare ACK outside the window
  // The layer's timer heap: this connection's place in it and the time it
  // is filed under (kNotQueued: not in it).
  static constexpr std::size_t kNotQueued = SIZE_MAX;
  std::size_t heap_index_ = kNotQueued;
  Time heap_at_{};
};

}  // namespace copse::netstack
