// What a TCP connection needs from the layer that owns it: the settings,
// the clock for timestamps, the way out, the stack's buffer budget and
// counters, and the tables it enters and leaves. TcpLayer is the one real
// environment; tests drive a connection over a capturing one
// (tcp_conn_fixture.hpp) and assert the exact segments it sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/netstack/tcp_budget.hpp"
#include "copse/netstack/tcp_cc.hpp"

namespace copse::netstack {

class TcpConn;
struct TcpSegment;

struct TcpConfig {
  // A connection's buffers to start with (the receive one is the window
  // it first advertises) and the most auto-tuning may grow them to, each
  // within the connection's share of stack_buf_max; powers of two, as
  // rings come in.
  std::size_t rcv_buf_initial = 256 * 1024;
  std::size_t rcv_buf_max = 8 * 1024 * 1024;
  std::size_t snd_buf_initial = 256 * 1024;
  std::size_t snd_buf_max = 8 * 1024 * 1024;
  // All connections' buffers together (tcp_budget.hpp). Each ring of a
  // connection always gets buf_floor; past it, it grows only to the
  // connection's share and only while there is room under the limit
  // (without it, writes wait and received data that does not fit is
  // dropped).
  std::size_t stack_buf_max = 8 * 1024 * 1024;
  std::size_t buf_floor = 64 * 1024;
  // The rings of all connections with one peer address, floors included:
  // past it a ring gets only BufferBudget::kMinRing, so one peer's stalled
  // streams pin a bounded amount, and never the others' floors or more
  // than this of the growth.
  std::size_t peer_buf_max = 6 * 1024 * 1024;
  // Half-open connections per listener, and of them per source address;
  // a SYN past either is answered with a SYN cookie (tcp_syncookie.hpp).
  std::size_t syn_backlog = 256;
  std::size_t syn_backlog_per_source = 64;
  std::size_t accept_backlog = 4096;            // established, not yet accepted
  std::size_t max_time_wait = 16384;            // oldest TIME-WAIT entries go first
  Duration time_wait = std::chrono::seconds(60);
  Duration fin_wait2 = std::chrono::seconds(60);
  Duration delayed_ack = std::chrono::milliseconds(40);
  Duration rto_initial = std::chrono::seconds(1);
  Duration rto_min = std::chrono::milliseconds(200);
  Duration rto_max = std::chrono::seconds(60);
  int syn_retries = 6;
  int data_retries = 15;
  bool nagle = false;
  // The congestion control of connections made from then on, and whether
  // CUBIC paces too (BBR always does).
  CcAlgorithm congestion_control = CcAlgorithm::Cubic;
  bool cubic_pacing = true;
  // The options offered and accepted; off only to talk like an older peer.
  bool window_scaling = true;
  bool sack = true;
  bool timestamps = true;
  uint32_t challenge_acks_per_sec = 1000;
  // Every connection's initial sequence number instead of RFC 6528's keyed
  // hash: lets tests start right below the 2^32 wrap.
  std::optional<uint32_t> fixed_isn;
};

struct TcpStats {
  uint64_t segments_in = 0;
  uint64_t segments_out = 0;
  uint64_t retransmits = 0;
  uint64_t timeouts = 0;     // retransmission timer expiries
  uint64_t recoveries = 0;   // fast recovery episodes
  uint64_t tail_probes = 0;
  uint64_t lost_retransmits = 0;  // found lost again and resent before the timer
  uint64_t dropped = 0;      // malformed or unacceptable
  uint64_t resets_sent = 0;
  uint64_t challenge_acks = 0;
  uint64_t syn_dropped = 0;  // accept queue full
  uint64_t syn_cookies_sent = 0;
  uint64_t syn_cookies_taken = 0;    // an ACK brought a connection back
  uint64_t syn_cookies_refused = 0;  // an ACK that was no cookie of ours, or too old
};

class TcpEnv {
 public:
  virtual ~TcpEnv() = default;
  virtual const TcpConfig& config() const = 0;
  // The link MTU, for the MSS.
  virtual std::size_t mtu() const = 0;
  // Milliseconds on the stack's timestamp clock (before the connection's offset).
  virtual uint32_t TsClock(Time now) const = 0;
  virtual TcpStats& counters() = 0;

  // One segment of c, checksum filled in, to c's peer.
  virtual void Output(TcpConn& c, Packet pkt) = 0;
  // The reset answering a segment that no connection may accept.
  virtual void SendResetFor(const asio::ip::address& src, const TcpSegment& seg) = 0;
  // RFC 5961's limit on challenge ACKs over the whole stack.
  virtual bool ChallengeAckAllowed(Time now) = 0;
  // While a batch of received packets is processed, c's ACK of in-order
  // data may wait for the batch's end, one ACK for all its segments (as a
  // receiver with GRO does): true when it will be asked to send it then
  // (TcpConn::SendDeferredAck); false, send it now.
  virtual bool DeferAck(TcpConn& c) = 0;

  // The stack's buffer budget, shared by all its connections.
  virtual BufferBudget& budget() = 0;

  // c's timers may have moved.
  virtual void Schedule(TcpConn& c) = 0;
  // c reached Closed: it leaves the connection table.
  virtual void Remove(TcpConn& c) = 0;
  virtual void EnteredTimeWait(TcpConn& c) = 0;
  virtual void LeftTimeWait() = 0;
};

}  // namespace copse::netstack
