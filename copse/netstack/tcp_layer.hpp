// The TCP layer of the stack: the connection table, listeners, timers, and
// the RST answer for segments that belong to no connection.
//
// Sans-I/O: segments and time come in as arguments, segments go out through
// IpOutput. Everything here runs under the stack's core lock (or on a
// test's thread); nothing is thread-safe on its own.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/netstack/ip_output.hpp"
#include "copse/netstack/tcp_conn.hpp"
#include "copse/netstack/tcp_env.hpp"
#include "copse/netstack/tcp_segment.hpp"

namespace copse::netstack {

class TcpLayer;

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

  // For its connections: one from `from` that was half-open ended or got
  // established (Offer queues it for Accept; false when nobody would ever
  // take it).
  void HalfOpenEnded(const asio::ip::address& from);
  bool Offer(std::shared_ptr<TcpConn> c);

 private:
  friend class TcpLayer;
  void Notify() {
    if (observer_) observer_->OnTcpEvent();
  }
  TcpLayer* layer_;
  uint16_t port_;
  TcpObserver* observer_ = nullptr;
  std::size_t half_open_ = 0;
  std::map<std::array<uint8_t, 16>, std::size_t> half_open_from_;  // by source address
  std::optional<Time> last_cookie_;  // when the listener last answered with a SYN cookie
  std::vector<std::shared_ptr<TcpConn>> accept_queue_;
};

class TcpLayer final : public TcpEnv {
 public:
  // random keys the ISN and timestamp hashes and picks the first ephemeral port.
  TcpLayer(IpOutput& ip, TcpConfig config, const std::function<uint64_t()>& random);
  ~TcpLayer() override;
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;

  // One received segment for the local address; data() is the TCP header
  // and the checksum has been checked.
  void OnSegment(const asio::ip::address& src, const asio::ip::address& dst, Packet pkt, Time now);
  void OnTimers(Time now);
  std::optional<Time> NextDeadline() const;
  // Around a batch of received segments: ACKs of in-order data wait for
  // EndInput, one per connection.
  void BeginInput() { in_batch_ = true; }
  void EndInput(Time now);
  // Fails every connection and listener (the stack is closing).
  void CloseAll();

  Result<std::shared_ptr<TcpListener>> Listen(uint16_t port);
  // Sends a SYN; the connection reports Established or its error through
  // its observer. local_port 0 picks an ephemeral port.
  Result<std::shared_ptr<TcpConn>> Connect(const AddrPort& remote, Time now, uint16_t local_port = 0);

  using Stats = TcpStats;
  const Stats& stats() const { return stats_; }
  std::size_t connections() const { return conns_.size(); }
  std::size_t buffer_bytes() const { return budget_.used(); }
  BufferBudget& budget() override { return budget_; }
  const TcpConfig& config() const override { return config_; }
  // Replaces the configuration; for connections made from then on (the
  // budget's limit at once).
  void Configure(const TcpConfig& c) {
    config_ = c;
    budget_.set_limits(c.stack_buf_max, c.peer_buf_max);
  }
  const asio::ip::address& local_addr() const { return ip_.LocalAddr(); }
  std::size_t mtu() const override { return ip_.Mtu(); }
  bool closed() const { return closed_; }

 private:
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


  // TcpEnv, for the connections.
  TcpStats& counters() override { return stats_; }
  uint32_t TsClock(Time now) const override;
  void Output(TcpConn& c, Packet pkt) override;
  void SendResetFor(const asio::ip::address& src, const TcpSegment& seg) override;
  bool ChallengeAckAllowed(Time now) override;
  bool DeferAck(TcpConn& c) override;
  void Schedule(TcpConn& c) override;
  void Remove(TcpConn& c) override;
  void EnteredTimeWait(TcpConn& c) override;
  void LeftTimeWait() override { --time_wait_count_; }

  // The timer heap: a binary min-heap on heap_at_, each connection in it
  // at most once and knowing its place, so moving a timer re-files it and
  // a connection that ends leaves at once (nothing stale keeps it alive).
  void HeapFile(TcpConn& c, Time at);
  void HeapErase(TcpConn& c);
  void HeapUp(std::size_t i);
  void HeapDown(std::size_t i);
  void HeapPlace(std::size_t i, std::shared_ptr<TcpConn> c);

  void SendRaw(const asio::ip::address& dst, const TcpHeaderOut& h);
  void ListenerClosed(TcpListener& l, Time now);
  uint32_t Isn(const Key& k, Time now) const;
  uint32_t TsOffset(const Key& k) const;
  void HandleListen(TcpListener& l, const asio::ip::address& src, const TcpSegment& seg, Time now);
  // A SYN answered statelessly (the backlog, or the source's share of it,
  // is full).
  void SendCookie(TcpListener& l, const asio::ip::address& src, const TcpSegment& syn, Time now);
  // A cookie went out to someone within its life: an ACK may bring one back.
  static bool CookiesOut(const TcpListener& l, Time now);
  // An ACK to a listener: when it returns one of our cookies, the
  // connection it made, established; false when it is none.
  bool TakeCookie(TcpListener& l, const asio::ip::address& src, const TcpSegment& ack, Time now);
  // The cookie hashes of a flow: alone, and with a minute and an MSS index.
  uint32_t CookieHash(const Key& k, std::optional<uint32_t> minute, uint8_t mss_index) const;

  IpOutput& ip_;
  TcpConfig config_;
  Stats stats_;
  bool closed_ = false;
  bool in_batch_ = false;
  std::vector<std::shared_ptr<TcpConn>> deferred_acks_;  // kept between batches for its capacity
  std::array<uint64_t, 2> secret_{};
  std::unordered_map<Key, std::shared_ptr<TcpConn>, KeyHash> conns_;
  std::unordered_map<uint16_t, std::shared_ptr<TcpListener>> listeners_;
  std::vector<std::shared_ptr<TcpConn>> timers_;  // the heap
  std::queue<std::weak_ptr<TcpConn>> time_wait_;  // in the order they entered
  std::size_t time_wait_count_ = 0;
  BufferBudget budget_;
  uint16_t next_ephemeral_ = 0;
  Time challenge_window_{};
  uint32_t challenge_count_ = 0;
};

}  // namespace copse::netstack
