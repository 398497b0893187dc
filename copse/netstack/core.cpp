#include "copse/netstack/core.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "copse/base/big_endian.hpp"
#include "copse/netstack/core_internal.hpp"
#include "copse/netstack/tcp_layer.hpp"

namespace copse::netstack {

using namespace ip;

namespace {

// Cuts the chain down to len bytes.
void TrimChain(PacketChain& chain, std::size_t len) {
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i < chain.parts.size(); ++i) {
    auto& p = chain.parts[i];
    if (kept + p->size() >= len) {
      p->resize(len - kept);
      ++i;
      break;
    }
    kept += p->size();
  }
  chain.parts.resize(std::min(i, chain.parts.size()));
}

}  // namespace

std::size_t PacketChain::CopyTo(std::span<uint8_t> out) const {
  std::size_t n = 0;
  for (const auto& p : parts) {
    if (n == out.size()) break;
    std::size_t k = std::min(p->size(), out.size() - n);
    std::memcpy(out.data() + n, p->data(), k);
    n += k;
  }
  return n;
}

Core::Core(Options opts)
    : local_(opts.local),
      v6_(opts.local.is_v6()),
      mtu_(std::clamp<std::size_t>(opts.mtu, opts.local.is_v6() ? 1280 : 68,
                                   PacketBuf::kMaxPayload)),
      output_(std::move(opts.output)) {
  std::function<uint64_t()> random = std::move(opts.random);
  if (!random) {
    random = [] {
      std::random_device rd;
      return (uint64_t(rd()) << 32) | rd();
    };
  }
  next_frag_id_ = uint32_t(random());
  next_ephemeral_ = uint16_t(kEphemeralFirst + random() % (kEphemeralLast - kEphemeralFirst + 1));
  tcp_ = std::make_unique<TcpLayer>(*this, opts.tcp, random);
}

Core::~Core() {
  Close();
  // The TCP layer may still send through us while it goes.
  tcp_.reset();
}

void Core::Input(Packet pkt, Time now) {
  Batch batch(*this);
  InputOne(std::move(pkt), now);
}

void Core::Input(std::span<Packet> pkts, Time now) {
  Batch batch(*this);
  tcp_->BeginInput();
  for (auto& p : pkts) {
    if (p) InputOne(std::move(p), now);
  }
  tcp_->EndInput(now);
}

void Core::InputOne(Packet pkt, Time now) {
  if (closed_) return;
  ++stats_.rx_packets;
  if (pkt->size() < 1) {
    ++stats_.rx_malformed;
    return;
  }
  int version = pkt->data()[0] >> 4;
  if (version == 4 && !v6_) return InputV4(std::move(pkt), now);
  if (version == 6 && v6_) return InputV6(std::move(pkt), now);
  if (version == 4 || version == 6) {
    ++stats_.rx_not_ours;
  } else {
    ++stats_.rx_malformed;
  }
}

void Core::Deliver(uint8_t proto, const asio::ip::address& src, const asio::ip::address& dst,
                   PacketChain chain, std::span<const uint8_t> original, Time now) {
  switch (proto) {
    case kProtoUdp:
      return DeliverUdp(src, dst, std::move(chain), original, now);
    case kProtoTcp:
      return DeliverTcp(src, dst, std::move(chain), now);
    case kProtoIcmp:
      if (!v6_) return DeliverIcmp(src, std::move(chain), now);
      break;
    case kProtoIcmpV6:
      if (v6_) return DeliverIcmpV6(src, dst, std::move(chain), now);
      break;
    default:
      break;
  }
  ++stats_.rx_unknown_proto;
  // Protocol unreachable (RFC 1122 3.2.2.1); IPv6 reports unknown next
  // headers while walking them.
  if (!v6_) SendIcmpError(3, 2, src, original, now);
}

void Core::DeliverUdp(const asio::ip::address& src, const asio::ip::address& dst,
                      PacketChain chain, std::span<const uint8_t> original, Time now) {
  std::size_t total = chain.size();
  if (total < kUdpHeader || chain.parts[0]->size() < kUdpHeader) {
    ++stats_.rx_malformed;
    return;
  }
  const uint8_t* u = chain.parts[0]->data();
  std::size_t ulen = LoadBe16(u + 4);
  if (ulen < kUdpHeader || ulen > total) {
    ++stats_.rx_malformed;
    return;
  }
  if (ulen < total) TrimChain(chain, ulen);
  uint16_t csum = LoadBe16(u + 6);
  if (csum == 0) {
    if (v6_) {  // mandatory over IPv6 (RFC 8200 8.1)
      ++stats_.rx_malformed;
      return;
    }
  } else if (ChecksumFinish(ChainSum(chain, PseudoHeaderSum(src, dst, kProtoUdp, ulen))) != 0) {
    ++stats_.rx_malformed;
    return;
  }
  uint16_t sport = LoadBe16(u);
  uint16_t dport = LoadBe16(u + 2);
  auto it = udp_.find(dport);
  if (it == udp_.end()) {
    ++stats_.udp_no_port;
    // Destination unreachable, port unreachable (RFC 792; RFC 4443 3.1).
    if (v6_) {
      SendIcmpError(1, 4, src, original, now);
    } else {
      SendIcmpError(3, 3, src, original, now);
    }
    return;
  }
  chain.parts[0]->pull_front(kUdpHeader);
  AddrPort from{src, sport};
  if (!it->second.receiver(from, chain)) ++stats_.udp_queue_full;
}

void Core::DeliverTcp(const asio::ip::address& src, const asio::ip::address& dst,
                      PacketChain chain, Time now) {
  std::size_t total = chain.size();
  if (total < 20) {
    ++stats_.rx_malformed;
    return;
  }
  if (ChecksumFinish(ChainSum(chain, PseudoHeaderSum(src, dst, kProtoTcp, uint32_t(total)))) != 0) {
    ++stats_.rx_malformed;
    return;
  }
  Packet pkt;
  if (chain.parts.size() == 1) {
    pkt = std::move(chain.parts[0]);
  } else {
    // A fragmented segment: the TCP layer takes one contiguous buffer.
    if (total > PacketBuf::kMaxPayload) {
      ++stats_.rx_malformed;
      return;
    }
    pkt = NewPacket();
    pkt->set(PacketBuf::kHeadroom, total);
    chain.CopyTo(pkt->bytes());
  }
  tcp_->OnSegment(src, dst, std::move(pkt), now);
}

Result<uint16_t> Core::UdpBind(uint16_t port, UdpReceiver receiver, std::function<void()> on_close) {
  if (closed_) return Fail("udp bind: stack closed", ErrorKind::Closed);
  if (port == 0) {
    constexpr uint32_t kRange = kEphemeralLast - kEphemeralFirst + 1;
    for (uint32_t i = 0; i < kRange; ++i) {
      uint16_t p = next_ephemeral_;
      next_ephemeral_ = p == kEphemeralLast ? kEphemeralFirst : uint16_t(p + 1);
      if (!udp_.count(p)) {
        port = p;
        break;
      }
    }
    if (port == 0) return Fail("udp bind: no free port", ErrorKind::Other);
  } else if (udp_.count(port)) {
    return Fail("udp bind: port " + std::to_string(port) + " in use", ErrorKind::Invalid);
  }
  udp_.emplace(port, UdpBinding{std::move(receiver), std::move(on_close)});
  return port;
}

void Core::UdpUnbind(uint16_t port) { udp_.erase(port); }

Result<void> Core::UdpSend(uint16_t src_port, const AddrPort& to, std::span<const uint8_t> payload,
                           Time now) {
  if (closed_) return Fail("udp send: stack closed", ErrorKind::Closed);
  if (to.addr.is_v6() != v6_) return Fail("udp send: address family mismatch", ErrorKind::Invalid);
  if (to.port == 0) return Fail("udp send: port 0", ErrorKind::Invalid);
  std::size_t ip_hdr = v6_ ? kIpv6Header : kIpv4Header;
  std::size_t max = v6_ ? kMaxIpPayload - kUdpHeader : kMaxIpPayload - ip_hdr - kUdpHeader;
  if (payload.size() > max) {
    ++stats_.tx_too_big;
    return Fail("udp send: datagram too large", ErrorKind::Invalid);
  }
  std::size_t ulen = kUdpHeader + payload.size();
  uint8_t head[kUdpHeader];
  StoreBe16(head, src_port);
  StoreBe16(head + 2, to.port);
  StoreBe16(head + 4, uint16_t(ulen));
  StoreBe16(head + 6, 0);
  uint32_t sum = PseudoHeaderSum(local_, to.addr, kProtoUdp, uint32_t(ulen));
  sum = ChecksumAdd(head, sum);
  sum = ChecksumAdd(payload, sum);
  uint16_t csum = ChecksumFinish(sum);
  StoreBe16(head + 6, csum == 0 ? 0xffff : csum);
  Batch batch(*this);
  if (ip_hdr + ulen <= mtu_) {
    Packet pkt = NewPacket();
    pkt->set(kTransportOffset, ulen);
    std::memcpy(pkt->data(), head, kUdpHeader);
    if (!payload.empty()) std::memcpy(pkt->data() + kUdpHeader, payload.data(), payload.size());
    SendIp(kProtoUdp, to.addr, std::move(pkt));
  } else {
    SendFragments(kProtoUdp, to.addr, {head, kUdpHeader}, payload);
  }
  return {};
}

void Core::OnTimers(Time now) {
  Batch batch(*this);
  ExpireReassemblies(now);
  tcp_->OnTimers(now);
}

std::optional<Time> Core::NextDeadline() const {
  std::optional<Time> t = tcp_->NextDeadline();
  for (const auto& [k, r] : reassembly_) {
    if (!t || r.expires < *t) t = r.expires;
  }
  return t;
}

void Core::Close() {
  if (closed_) return;
  closed_ = true;
  Batch batch(*this);
  tcp_->CloseAll();  // may still send its resets
  auto udp = std::move(udp_);
  udp_.clear();
  for (auto& [port, b] : udp) {
    if (b.on_close) b.on_close();
  }
  reassembly_.clear();
  reassembly_packets_ = 0;
  reassembly_sources_.clear();
}

}  // namespace copse::netstack
