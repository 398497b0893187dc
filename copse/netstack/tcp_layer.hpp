// The TCP layer of the stack: the connection table, listeners, timers, and
// the RST answer for segments that belong to no connection.
//
// Sans-I/O: segments and time come in as arguments, segments go out through
// IpOutput. Everything here runs on the stack's one strand (or a test's
// thread); nothing is thread-safe on its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "copse/base/addr.hpp"
#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/netstack/ip_output.hpp"
#include "copse/netstack/tcp_cc.hpp"
#include "copse/netstack/tcp_conn.hpp"
#include "copse/netstack/tcp_segment.hpp"

namespace copse::netstack {

struct TcpConfig {
  std::size_t rcv_buf_initial = 256 * 1024;     // advertised window to start with
  std::size_t rcv_buf_max = 8 * 1024 * 1024;    // auto-tuning's ceiling per connection
  std::size_t snd_buf_initial = 256 * 1024;
  std::size_t snd_buf_max = 8 * 1024 * 1024;
  // All connections' buffers together. A connection always gets its initial
  // buffers; growing past them needs room under this limit (without it,
  // writes wait and received data that does not fit is dropped).
  std::size_t stack_buf_max = 512u * 1024 * 1024;
  std::size_t syn_backlog = 256;                // half-open connections per listener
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

// A port listening on the stack's address. Established connections wait in
// the accept queue until taken.
class TcpListener {
 public:
  TcpListener(TcpLayer& layer, uint16_t port) : layer_(&layer), port_(port) {}
  uint16_t port() const { return port_; }
  // The next established connection, or null when none waits.
  std::shared_ptr<TcpConn> Accept();
  bool closed() const { return layer_ == nullptr; }
  // Stops listening and resets connections that were never accepted.
  void Close(Time now);
  void SetObserver(TcpObserver* o) { observer_ = o; }
  std::size_t pending() const { return accept_queue_.size(); }

 private:
  friend class TcpLayer;
  friend class TcpConn;
  void Notify() {
    if (observer_) observer_->OnTcpEvent();
  }
  TcpLayer* layer_;
  uint16_t port_;
  TcpObserver* observer_ = nullptr;
  std::size_t half_open_ = 0;
  std::vector<std::shared_ptr<TcpConn>> accept_queue_;
};

class TcpLayer {
 public:
  explicit TcpLayer(IpOutput& ip, TcpConfig config = {});
  ~TcpLayer();
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;

  // One received segment for the local address; data() is the TCP header
  // and the checksum has been checked.
  void OnSegment(const asio::ip::address& src, const asio::ip::address& dst, Packet pkt, Time now);
  void OnTimers(Time now);
  std::optional<Time> NextDeadline() const;
  // Fails every connection and listener (the stack is closing).
  void CloseAll();

  Result<std::shared_ptr<TcpListener>> Listen(uint16_t port);
  // Sends a SYN; the connection reports Established or its error through
  // its observer. local_port 0 picks an ephemeral port.
  Result<std::shared_ptr<TcpConn>> Connect(const AddrPort& remote, Time now, uint16_t local_port = 0);

  struct Stats {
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
    uint64_t syn_dropped = 0;  // backlog full
  };
  const Stats& stats() const { return stats_; }
  std::size_t connections() const { return conns_.size(); }
  std::size_t buffer_bytes() const { return buf_bytes_; }
  const TcpConfig& config() const { return config_; }
  // Replaces the configuration; for connections made from then on.
  void Configure(const TcpConfig& c) { config_ = c; }
  const asio::ip::address& local_addr() const { return ip_.LocalAddr(); }
  std::size_t mtu() const { return ip_.Mtu(); }
  bool closed() const { return closed_; }

 private:
  friend class TcpConn;
  friend class TcpListener;

  struct Key {
    std::array<uint8_t, 16> raddr{};
    uint16_t rport = 0;
    uint16_t lport = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key MakeKey(const asio::ip::address& raddr, uint16_t rport, uint16_t lport);

  struct TimerEntry {
    Time at;
    std::shared_ptr<TcpConn> conn;
    bool operator>(const TimerEntry& o) const { return at > o.at; }
  };

  // Called by a connection after anything that may have moved its timers.
  void Schedule(TcpConn& c);
  void Output(TcpConn& c, Packet pkt);
  void SendRaw(const asio::ip::address& dst, const TcpHeaderOut& h);
  void SendResetFor(const asio::ip::address& src, const TcpSegment& seg);
  void Remove(TcpConn& c);
  void EnteredTimeWait(TcpConn& c);
  void ListenerClosed(TcpListener& l, Time now);
  bool ChallengeAckAllowed(Time now);
  uint32_t Isn(const Key& k, Time now) const;
  uint32_t TsOffset(const Key& k) const;
  uint32_t TsClock(Time now) const;
  // Grants n more bytes of buffer from the stack's budget.
  bool ReserveBuffer(std::size_t n);
  void ReleaseBuffer(std::size_t n) { buf_bytes_ -= n; }
  void HandleListen(TcpListener& l, const asio::ip::address& src, const TcpSegment& seg, Time now);

  IpOutput& ip_;
  TcpConfig config_;
  Stats stats_;
  bool closed_ = false;
  std::array<uint64_t, 2> secret_{};
  Time epoch_;
  std::unordered_map<Key, std::shared_ptr<TcpConn>, KeyHash> conns_;
  std::unordered_map<uint16_t, std::shared_ptr<TcpListener>> listeners_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  std::queue<std::weak_ptr<TcpConn>> time_wait_;  // in the order they entered
  std::size_t time_wait_count_ = 0;
  std::size_t buf_bytes_ = 0;
  uint16_t next_ephemeral_ = 0;
  Time challenge_window_{};
  uint32_t challenge_count_ = 0;
};

}  // namespace copse::netstack
