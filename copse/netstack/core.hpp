// The stack's sans-I/O core: IP packets and time in, IP packets out.
//
// One Core holds one local address (IPv4 or IPv6). It checks and reassembles
// received packets, answers ICMP/ICMPv6 echo requests, delivers UDP datagrams
// to bound ports, and hands every TCP segment for the local address to its
// TcpLayer. Closed UDP ports, unknown protocols and IPv6 headers or options
// it may not skip, and fragmented datagrams that never complete, are
// answered with rate-limited ICMP errors. Outgoing transport segments are wrapped in IP
// headers and fragmented when larger than the MTU.
//
// Not thread-safe: the owner serialises every call (Stack holds its lock).
// Callbacks (UDP receivers, the output) run inside those calls and must not
// call back into the Core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/netstack/ip_output.hpp"
#include "copse/netstack/tcp_env.hpp"

namespace copse::netstack {

class TcpLayer;

// Packets in order, with room for one inline: a datagram that was not
// fragmented costs no allocation.
class PacketList {
 public:
  PacketList() = default;
  PacketList(PacketList&& o) noexcept
      : n_(std::exchange(o.n_, 0)), one_(std::move(o.one_)), many_(std::move(o.many_)) {}
  PacketList& operator=(PacketList&& o) noexcept {
    n_ = std::exchange(o.n_, 0);
    one_ = std::move(o.one_);
    many_ = std::move(o.many_);
    o.many_.clear();
    return *this;
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Packet* begin() { return n_ <= 1 ? &one_ : many_.data(); }
  Packet* end() { return begin() + n_; }
  const Packet* begin() const { return n_ <= 1 ? &one_ : many_.data(); }
  const Packet* end() const { return begin() + n_; }
  Packet& operator[](std::size_t i) { return begin()[i]; }
  const Packet& operator[](std::size_t i) const { return begin()[i]; }
  Packet& back() { return begin()[n_ - 1]; }
  void reserve(std::size_t n) {
    if (n > 1) many_.reserve(n);
  }
  void push_back(Packet p) {
    if (n_ == 0) {
      one_ = std::move(p);
    } else {
      if (n_ == 1) many_.push_back(std::move(one_));
      many_.push_back(std::move(p));
    }
    ++n_;
  }
  // Shrinks to n packets (n <= size()).
  void resize(std::size_t n) {
    if (n >= n_) return;
    if (n_ > 1) {
      many_.resize(n);
      if (n == 1) {
        one_ = std::move(many_[0]);
        many_.clear();
      }
    } else if (n == 0) {
      one_.reset();
    }
    n_ = n;
  }

 private:
  std::size_t n_ = 0;
  Packet one_;                // the packet when n_ == 1
  std::vector<Packet> many_;  // all packets when n_ > 1
};

// The bytes of one received datagram's payload, in order, spread over the
// packets it arrived in (one unless it was reassembled from fragments). Each
// packet's data() is its share of the payload.
struct PacketChain {
  PacketList parts;
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : parts) n += p->size();
    return n;
  }
  // Copies up to out.size() bytes from the front; returns how many.
  std::size_t CopyTo(std::span<uint8_t> out) const;
};

// Counters for what was dropped and why; read by tests and benchmarks.
struct CoreStats {
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_malformed = 0;      // bad header, length or checksum
  uint64_t rx_not_ours = 0;       // other destination or address family
  uint64_t rx_unknown_proto = 0;  // transport we do not serve
  uint64_t frag_reassembled = 0;
  uint64_t frag_dropped = 0;      // overlaps, limits, timeouts
  uint64_t udp_no_port = 0;
  uint64_t udp_queue_full = 0;    // a socket's queue had no room
  uint64_t icmp_echo_replies = 0;
  uint64_t icmp_errors_sent = 0;     // unreachable, time exceeded, parameter problem
  uint64_t icmp_errors_limited = 0;  // not sent: over the rate limit
  uint64_t tx_too_big = 0;        // datagram beyond 65,535 bytes, not sent
};

// Receives one UDP datagram for a bound port: its source and its payload
// (UDP header removed). The receiver takes the chain if it keeps it and
// returns false when it had no room for it (counted as udp_queue_full).
using UdpReceiver = std::function<bool(const AddrPort& from, PacketChain& payload)>;

class Core final : public IpOutput {
 public:
  struct Options {
    asio::ip::address local;
    // Kept within [68 (IPv4) or 1280 (IPv6), PacketBuf::kMaxPayload].
    std::size_t mtu = 1280;
    PacketHandler output;
    // Seeds fragment ids, ephemeral ports, TCP's ISN and timestamp keys; a
    // test may fix it. Empty: the system's random device.
    std::function<uint64_t()> random;
    // The TCP settings, congestion control among them.
    TcpConfig tcp = {};
  };

  // Limits on fragment reassembly; a datagram not complete in time is dropped.
  static constexpr std::size_t kMaxReassemblies = 64;
  static constexpr std::size_t kMaxReassemblyPackets = 1024;  // over all reassemblies
  // One source address may hold at most a quarter of either (as Linux
  // accounts per peer), so a source that never completes its datagrams
  // leaves room for the others.
  static constexpr std::size_t kMaxReassembliesPerSource = kMaxReassemblies / 4;
  static constexpr std::size_t kMaxReassemblyPacketsPerSource = kMaxReassemblyPackets / 4;
  // Per datagram: a 65,535-byte datagram over a 576-byte path needs 120.
  static constexpr std::size_t kMaxFragmentsPerDatagram = 128;
  static constexpr Duration kReassemblyTimeout = std::chrono::seconds(30);
  // ICMP errors: a burst of this many, then this many a second.
  static constexpr int kIcmpErrorBurst = 10;
  static constexpr int kIcmpErrorsPerSecond = 10;
  // Ephemeral ports handed out to UDP sockets bound to port 0.
  static constexpr uint16_t kEphemeralFirst = 49152;
  static constexpr uint16_t kEphemeralLast = 65535;

  explicit Core(Options opts);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One received IP packet. Malformed packets are dropped and counted.
  void Input(Packet pkt, Time now);
  // A batch; the output sees the replies in as few calls as possible.
  void Input(std::span<Packet> pkts, Time now);
  // Runs expired timers (reassembly and TCP).
  void OnTimers(Time now);
  // The earliest time OnTimers has work to do: its own or TCP's.
  std::optional<Time> NextDeadline() const;

  TcpLayer& tcp() { return *tcp_; }
  const CoreStats& stats() const { return stats_; }

  // UDP. Bind port 0 picks a free ephemeral port; returns the port bound.
  // on_close runs once if the Core closes while the port is bound.
  Result<uint16_t> UdpBind(uint16_t port, UdpReceiver receiver, std::function<void()> on_close);
  void UdpUnbind(uint16_t port);
  // Sends one datagram from src_port, fragmenting as needed. Fails for a
  // closed core, a destination of the other family, or more than 65,507
  // bytes of payload.
  Result<void> UdpSend(uint16_t src_port, const AddrPort& to, std::span<const uint8_t> payload,
                       Time now);

  // Fails every UDP binding and TCP connection; later input is dropped.
  void Close();
  bool closed() const { return closed_; }

  // IpOutput, for the TcpLayer.
  void SendTransport(uint8_t proto, const asio::ip::address& src, const asio::ip::address& dst,
                     Packet pkt) override;
  std::size_t Mtu() const override { return mtu_; }
  const asio::ip::address& LocalAddr() const override { return local_; }

  // Holds output packets until the outermost guard ends, so a burst of
  // replies leaves in one batch.
  class Batch {
   public:
    explicit Batch(Core& c) : c_(c) { ++c_.batch_depth_; }
    ~Batch() {
      if (--c_.batch_depth_ == 0) c_.Flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Core& c_;
  };

 private:
  struct FragKey {
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint32_t id = 0;
    uint8_t proto = 0;  // IPv4 only; 0 for IPv6
    friend bool operator<(const FragKey& a, const FragKey& b) {
      if (a.id != b.id) return a.id < b.id;
      if (a.proto != b.proto) return a.proto < b.proto;
      if (a.src != b.src) return a.src < b.src;
      return a.dst < b.dst;
    }
  };
  struct Fragment {
    uint32_t offset = 0;   // in bytes, into the reassembled payload
    uint16_t hdr_len = 0;  // IP headers in front of data(), first fragment only
    Packet pkt;           // data() = this fragment's payload
  };
  struct Reassembly {
    Time expires;
    uint8_t proto = 0;               // of the reassembled payload
    std::optional<uint32_t> total;   // known once the last fragment arrived
    std::vector<Fragment> frags;     // sorted by offset, never overlapping
  };

  void InputOne(Packet pkt, Time now);
  void InputV4(Packet pkt, Time now);
  void InputV6(Packet pkt, Time now);
  // A fragment of datagram key; delivers the whole datagram once complete.
  // hdr_len: bytes of IP headers in front of pkt's data, for ICMP quotes.
  void InputFragment(const FragKey& key, uint8_t proto, uint32_t offset, bool more, Packet pkt,
                     std::size_t hdr_len, const asio::ip::address& src,
                     const asio::ip::address& dst, bool v6, Time now);
  // A reassembled IPv6 payload after its fragment header: more extension
  // headers (destination options) may lead it, all in the first fragment.
  void DeliverReassembledV6(uint8_t nh, const asio::ip::address& src, const asio::ip::address& dst,
                            PacketChain chain, std::span<const uint8_t> original, Time now);
  // A complete transport payload (data() of parts[0] at its header).
  // original: the received packet from its IP header on, for ICMP quotes.
  void Deliver(uint8_t proto, const asio::ip::address& src, const asio::ip::address& dst,
               PacketChain chain, std::span<const uint8_t> original, Time now);
  void DeliverUdp(const asio::ip::address& src, const asio::ip::address& dst, PacketChain chain,
                  std::span<const uint8_t> original, Time now);
  void DeliverTcp(const asio::ip::address& src, const asio::ip::address& dst, PacketChain chain,
                  Time now);
  void DeliverIcmp(const asio::ip::address& src, PacketChain chain, Time now);
  void DeliverIcmpV6(const asio::ip::address& src, const asio::ip::address& dst, PacketChain chain,
                     Time now);
  // An ICMP (ICMPv6) error to `to`, quoting original; rate-limited. word
  // fills bytes 4-7 (the pointer of a parameter problem).
  void SendIcmpError(uint8_t type, uint8_t code, const asio::ip::address& to,
                     std::span<const uint8_t> original, Time now, uint32_t word = 0);
  bool TakeIcmpErrorToken(Time now);

  // Sends the transport bytes [pkt) to dst; pkt has kTransportOffset headroom
  // at least. Fragments when the packet would exceed the MTU.
  void SendIp(uint8_t proto, const asio::ip::address& dst, Packet pkt);
  // Sends transport bytes given contiguously (copied, fragmenting as needed).
  void SendIpBytes(uint8_t proto, const asio::ip::address& dst, std::span<const uint8_t> bytes);
  // Sends head followed by body in fragments of at most the MTU.
  void SendFragments(uint8_t proto, const asio::ip::address& dst, std::span<const uint8_t> head,
                     std::span<const uint8_t> body);
  void SendIpChain(uint8_t proto, const asio::ip::address& dst, const PacketChain& chain);
  void WriteIpHeader(PacketBuf& pkt, uint8_t proto, const asio::ip::address& dst,
                     std::optional<std::pair<uint32_t, bool>> frag, uint32_t frag_id);
  void Emit(Packet pkt);
  void Flush();
  void ExpireReassemblies(Time now);
  using Reassemblies = std::map<FragKey, Reassembly>;
  // Drops a reassembly from the table and from its source's share.
  Reassemblies::iterator ForgetReassembly(Reassemblies::iterator it);

  asio::ip::address local_;
  bool v6_;
  std::size_t mtu_;
  PacketHandler output_;
  std::unique_ptr<TcpLayer> tcp_;
  bool closed_ = false;
  CoreStats stats_;

  int batch_depth_ = 0;
  std::vector<Packet> out_;  // held while batch_depth_ > 0

  Reassemblies reassembly_;
  std::size_t reassembly_packets_ = 0;
  // What each source address holds of the table.
  struct SourceShare {
    std::size_t datagrams = 0;
    std::size_t packets = 0;
  };
  std::map<std::array<uint8_t, 16>, SourceShare> reassembly_sources_;
  uint32_t next_frag_id_;

  struct UdpBinding {
    UdpReceiver receiver;
    std::function<void()> on_close;
  };
  std::unordered_map<uint16_t, UdpBinding> udp_;
  uint16_t next_ephemeral_ = kEphemeralFirst;

  // Token bucket for ICMP errors, refilled by elapsed time.
  double icmp_tokens_ = kIcmpErrorBurst;
  std::optional<Time> icmp_refilled_;
};

}  // namespace copse::netstack
