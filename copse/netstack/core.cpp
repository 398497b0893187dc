#include "copse/netstack/core.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "copse/netstack/checksum.hpp"
#include "copse/netstack/tcp_layer.hpp"

namespace copse::netstack {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kFragHeader = 8;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxIpPayload = 65535;
// Extension headers walked at most before an IPv6 packet is given up on.
constexpr int kMaxExtHeaders = 16;

constexpr uint8_t kExtHopByHop = 0;
constexpr uint8_t kExtRouting = 43;
constexpr uint8_t kExtFragment = 44;
constexpr uint8_t kExtNoNext = 59;
constexpr uint8_t kExtDestOpts = 60;

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint16_t Swap16(uint32_t folded) { return uint16_t(((folded & 0xff) << 8) | ((folded >> 8) & 0xff)); }

// One's-complement sum over a chain whose parts may have odd lengths: a
// part that starts at an odd offset contributes its sum byte-swapped.
uint32_t ChainSum(const PacketChain& chain, uint32_t sum) {
  std::size_t offset = 0;
  for (const auto& p : chain.parts) {
    uint32_t s = ChecksumAdd(p->bytes(), 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    sum += (offset & 1) ? Swap16(s) : s;
    sum = (sum & 0xffff) + (sum >> 16);
    offset += p->size();
  }
  return sum;
}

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

asio::ip::address V4(const uint8_t* p) {
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), p, 4);
  return asio::ip::address_v4(b);
}
asio::ip::address V6(const uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b);
}

std::array<uint8_t, 16> KeyBytes(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

// A source we must never answer: replies would go to many hosts or nowhere.
bool BadSource(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    return v4.is_multicast() || v4 == asio::ip::address_v4::broadcast();
  }
  return a.to_v6().is_multicast();
}

// IPv6 options (hop-by-hop, destination), RFC 8200 4.2: kOptionsOk; or
// kOptionsDrop for a malformed area or an unknown option that asks for a
// silent discard; or the index of an unknown option that asks for an ICMP
// parameter problem.
constexpr int kOptionsOk = -1;
constexpr int kOptionsDrop = -2;
int CheckOptions(const uint8_t* p, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    uint8_t type = p[i];
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    if (i + 2 > len) return kOptionsDrop;
    std::size_t olen = p[i + 1];
    if (i + 2 + olen > len) return kOptionsDrop;
    if (type != 1) {  // PadN is the only other option we know
      switch (type >> 6) {
        case 0:
          break;  // skip it
        case 1:
          return kOptionsDrop;
        default:
          return int(i);  // discard and report
      }
    }
    i += 2 + olen;
  }
  return kOptionsOk;
}

// Transport bytes to send, gathered from a header and a body so a large
// UDP datagram can be fragmented without first being copied whole.
struct Gather {
  std::span<const uint8_t> head;
  std::span<const uint8_t> body;
  std::size_t size() const { return head.size() + body.size(); }
  void Copy(std::size_t off, std::size_t len, uint8_t* out) const {
    if (off < head.size()) {
      std::size_t n = std::min(len, head.size() - off);
      std::memcpy(out, head.data() + off, n);
      out += n;
      len -= n;
      off = 0;
    } else {
      off -= head.size();
    }
    if (len > 0) std::memcpy(out, body.data() + off, len);
  }
};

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
  std::random_device rd;
  next_frag_id_ = rd();
  next_ephemeral_ = uint16_t(kEphemeralFirst + rd() % (kEphemeralLast - kEphemeralFirst + 1));
  tcp_ = std::make_unique<TcpLayer>(*this);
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
  for (auto& p : pkts) {
    if (p) InputOne(std::move(p), now);
  }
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

void Core::InputV4(Packet pkt, Time now) {
  const uint8_t* h = pkt->data();
  std::size_t ihl = std::size_t(h[0] & 0x0f) * 4;
  if (pkt->size() < kIpv4Header || ihl < kIpv4Header || pkt->size() < ihl) {
    ++stats_.rx_malformed;
    return;
  }
  std::size_t total = Be16(h + 2);
  if (total < ihl || total > pkt->size()) {
    ++stats_.rx_malformed;
    return;
  }
  if (ChecksumFinish(ChecksumAdd({h, ihl})) != 0) {
    ++stats_.rx_malformed;
    return;
  }
  pkt->resize(total);  // link padding after the datagram
  auto dst = V4(h + 16);
  if (dst != local_) {
    ++stats_.rx_not_ours;
    return;
  }
  auto src = V4(h + 12);
  if (BadSource(src)) {
    ++stats_.rx_malformed;
    return;
  }
  uint8_t proto = h[9];
  uint16_t frag = Be16(h + 6);
  bool more = (frag & 0x2000) != 0;
  uint32_t offset = uint32_t(frag & 0x1fff) * 8;
  pkt->pull_front(ihl);  // options, if any, are skipped with the header
  if (more || offset != 0) {
    FragKey key{KeyBytes(src), KeyBytes(dst), Be16(h + 4), proto};
    return InputFragment(key, proto, offset, more, std::move(pkt), ihl, src, dst, false, now);
  }
  PacketChain chain;
  chain.parts.push_back(std::move(pkt));
  std::span<const uint8_t> original{chain.parts[0]->data() - ihl, ihl + chain.parts[0]->size()};
  Deliver(proto, src, dst, std::move(chain), original, now);
}

void Core::InputV6(Packet pkt, Time now) {
  if (pkt->size() < kIpv6Header) {
    ++stats_.rx_malformed;
    return;
  }
  const uint8_t* h = pkt->data();
  std::size_t payload = Be16(h + 4);
  // A zero length would mean a jumbogram, which a 1280-byte link never carries.
  if (payload == 0 || kIpv6Header + payload > pkt->size()) {
    ++stats_.rx_malformed;
    return;
  }
  pkt->resize(kIpv6Header + payload);
  auto dst = V6(h + 24);
  if (dst != local_) {
    ++stats_.rx_not_ours;
    return;
  }
  auto src = V6(h + 8);
  if (BadSource(src)) {
    ++stats_.rx_malformed;
    return;
  }
  uint8_t nh = h[6];
  std::size_t nh_at = 6;  // where nh was read: what a parameter problem points at
  std::size_t off = kIpv6Header;
  const uint8_t* p = pkt->data();
  // Parameter problem (RFC 4443 3.4), quoting the packet as received.
  auto problem = [&](uint8_t code, std::size_t pointer) {
    SendIcmpError(4, code, src, pkt->bytes(), now, uint32_t(pointer));
  };
  for (int n = 0;; ++n) {
    if (n >= kMaxExtHeaders) {
      ++stats_.rx_malformed;
      return;
    }
    if (nh == kProtoTcp || nh == kProtoUdp || nh == kProtoIcmpV6) break;
    if (nh == kExtNoNext) return;
    if (nh != kExtHopByHop && nh != kExtDestOpts && nh != kExtRouting && nh != kExtFragment) {
      ++stats_.rx_unknown_proto;
      return problem(1, nh_at);  // unrecognized next header
    }
    if (off + 8 > pkt->size()) {
      ++stats_.rx_malformed;
      return;
    }
    const uint8_t* e = p + off;
    if (nh == kExtFragment) {
      uint8_t next = e[0];
      uint16_t fo = Be16(e + 2);
      uint32_t offset = fo & 0xfff8;
      bool more = (fo & 1) != 0;
      if (offset == 0 && !more) {  // an atomic fragment (RFC 6946): no reassembly
        nh_at = off;
        nh = next;
        off += kFragHeader;
        continue;
      }
      FragKey key{KeyBytes(src), KeyBytes(dst), Be32(e + 4), 0};
      pkt->pull_front(off + kFragHeader);
      return InputFragment(key, next, offset, more, std::move(pkt), off + kFragHeader, src, dst,
                           true, now);
    }
    std::size_t len = (std::size_t(e[1]) + 1) * 8;
    if (off + len > pkt->size()) {
      ++stats_.rx_malformed;
      return;
    }
    if (nh == kExtHopByHop && off != kIpv6Header) {  // only allowed first
      ++stats_.rx_malformed;
      return problem(1, nh_at);
    }
    if (nh == kExtRouting) {
      // Segments left: we would have to route it on, and we know no
      // routing type (the only standard one is deprecated, RFC 5095).
      if (e[3] != 0) {
        ++stats_.rx_malformed;
        return problem(0, off + 2);
      }
    } else if (int bad = CheckOptions(e + 2, len - 2); bad != kOptionsOk) {
      ++stats_.rx_malformed;
      if (bad == kOptionsDrop) return;
      return problem(2, off + 2 + std::size_t(bad));  // unrecognized option
    }
    nh_at = off;
    nh = e[0];
    off += len;
  }
  pkt->pull_front(off);
  PacketChain chain;
  chain.parts.push_back(std::move(pkt));
  std::span<const uint8_t> original{chain.parts[0]->data() - off, off + chain.parts[0]->size()};
  Deliver(nh, src, dst, std::move(chain), original, now);
}

void Core::InputFragment(const FragKey& key, uint8_t proto, uint32_t offset, bool more, Packet pkt,
                         std::size_t hdr_len, const asio::ip::address& src,
                         const asio::ip::address& dst, bool v6, Time now) {
  std::size_t len = pkt->size();
  // Every fragment but the last carries a multiple of 8 bytes; none is empty
  // and none reaches beyond the largest datagram.
  if (len == 0 || (more && len % 8 != 0) || offset + len > kMaxIpPayload) {
    ++stats_.rx_malformed;
    return;
  }
  auto it = reassembly_.find(key);
  if (it == reassembly_.end()) {
    if (reassembly_.size() >= kMaxReassemblies || reassembly_packets_ >= kMaxReassemblyPackets) {
      ++stats_.frag_dropped;
      return;
    }
    it = reassembly_.emplace(key, Reassembly{}).first;
    it->second.expires = now + kReassemblyTimeout;
    it->second.proto = proto;
  } else if (reassembly_packets_ >= kMaxReassemblyPackets) {
    ++stats_.frag_dropped;
    return;
  }
  Reassembly& r = it->second;
  auto discard = [&] {
    reassembly_packets_ -= r.frags.size();
    stats_.frag_dropped += r.frags.size() + 1;
    reassembly_.erase(it);
  };
  // One datagram cut into slivers must not take the whole budget.
  if (r.frags.size() >= kMaxFragmentsPerDatagram) return discard();
  uint32_t end = offset + uint32_t(len);
  if (!more) {
    if ((r.total && *r.total != end) || (!r.frags.empty() && r.frags.back().offset +
                                                                     r.frags.back().pkt->size() >
                                                                 end)) {
      return discard();
    }
    r.total = end;
  } else if (r.total && end > *r.total) {
    return discard();
  }
  auto pos = std::lower_bound(r.frags.begin(), r.frags.end(), offset,
                              [](const Fragment& f, uint32_t o) { return f.offset < o; });
  if (pos != r.frags.end() && pos->offset == offset && pos->pkt->size() == len) {
    ++stats_.frag_dropped;  // an exact duplicate: keep the first copy
    return;
  }
  // Overlapping fragments discard the whole datagram (RFC 5722 for IPv6;
  // the same for IPv4, where overlaps only ever come from attacks).
  if ((pos != r.frags.end() && pos->offset < end) ||
      (pos != r.frags.begin() && std::prev(pos)->offset + std::prev(pos)->pkt->size() > offset)) {
    return discard();
  }
  if (offset == 0) r.proto = proto;
  r.frags.insert(pos, Fragment{offset, uint16_t(offset == 0 ? hdr_len : 0), std::move(pkt)});
  ++reassembly_packets_;
  if (!r.total) return;
  uint32_t expected = 0;
  for (const auto& f : r.frags) {
    if (f.offset != expected) return;
    expected += uint32_t(f.pkt->size());
  }
  if (expected != *r.total) return;

  PacketChain chain;
  chain.parts.reserve(r.frags.size());
  for (auto& f : r.frags) chain.parts.push_back(std::move(f.pkt));
  uint8_t final_proto = r.proto;
  std::size_t first_hdr = r.frags[0].hdr_len;
  reassembly_packets_ -= r.frags.size();
  reassembly_.erase(it);
  ++stats_.frag_reassembled;

  // The IP header is still in the first fragment's buffer in front of its
  // payload; quote it in ICMP errors.
  PacketBuf& first = *chain.parts[0];
  std::size_t hdr = std::min<std::size_t>(first_hdr, first.headroom());
  std::span<const uint8_t> original{first.data() - hdr, hdr + first.size()};

  if (!v6) return Deliver(final_proto, src, dst, std::move(chain), original, now);

  // The reassembled payload may start with more extension headers
  // (destination options); they sit in the first fragment (RFC 7112).
  uint8_t nh = final_proto;
  for (int n = 0; n < kMaxExtHeaders; ++n) {
    if (nh == kProtoTcp || nh == kProtoUdp || nh == kProtoIcmpV6) {
      return Deliver(nh, src, dst, std::move(chain), original, now);
    }
    if (nh != kExtDestOpts && nh != kExtRouting) break;
    if (first.size() < 8) break;
    const uint8_t* e = first.data();
    std::size_t len = (std::size_t(e[1]) + 1) * 8;
    if (len > first.size()) break;
    if (nh == kExtRouting ? e[3] != 0 : CheckOptions(e + 2, len - 2) != kOptionsOk) break;
    nh = e[0];
    first.pull_front(len);
  }
  ++stats_.rx_malformed;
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
  std::size_t ulen = Be16(u + 4);
  if (ulen < kUdpHeader || ulen > total) {
    ++stats_.rx_malformed;
    return;
  }
  if (ulen < total) TrimChain(chain, ulen);
  uint16_t csum = Be16(u + 6);
  if (csum == 0) {
    if (v6_) {  // mandatory over IPv6 (RFC 8200 8.1)
      ++stats_.rx_malformed;
      return;
    }
  } else if (ChecksumFinish(ChainSum(chain, PseudoHeaderSum(src, dst, kProtoUdp, ulen))) != 0) {
    ++stats_.rx_malformed;
    return;
  }
  uint16_t sport = Be16(u);
  uint16_t dport = Be16(u + 2);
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

void Core::DeliverIcmp(const asio::ip::address& src, PacketChain chain, Time now) {
  std::size_t total = chain.size();
  if (total < 8 || chain.parts[0]->size() < 8) {
    ++stats_.rx_malformed;
    return;
  }
  if (ChecksumFinish(ChainSum(chain, 0)) != 0) {
    ++stats_.rx_malformed;
    return;
  }
  uint8_t* m = chain.parts[0]->data();
  if (m[0] != 8 || m[1] != 0) return;  // only echo requests need an answer
  if (BadSource(src)) return;
  ++stats_.icmp_echo_replies;
  if (chain.parts.size() == 1) {
    m[0] = 0;  // echo reply
    Put16(m + 2, 0);
    Put16(m + 2, ChecksumFinish(ChecksumAdd(chain.parts[0]->bytes())));
    return SendIp(kProtoIcmp, src, std::move(chain.parts[0]));
  }
  m[0] = 0;
  Put16(m + 2, 0);
  Put16(m + 2, ChecksumFinish(ChainSum(chain, 0)));
  SendIpChain(kProtoIcmp, src, chain);
}

void Core::DeliverIcmpV6(const asio::ip::address& src, const asio::ip::address& dst,
                         PacketChain chain, Time now) {
  std::size_t total = chain.size();
  if (total < 8 || chain.parts[0]->size() < 8) {
    ++stats_.rx_malformed;
    return;
  }
  if (ChecksumFinish(ChainSum(chain, PseudoHeaderSum(src, dst, kProtoIcmpV6, uint32_t(total)))) !=
      0) {
    ++stats_.rx_malformed;
    return;
  }
  uint8_t* m = chain.parts[0]->data();
  // Echo requests only; neighbour discovery and MLD mean nothing on a
  // point-to-point tunnel.
  if (m[0] != 128 || m[1] != 0) return;
  if (src.to_v6().is_unspecified()) return;
  ++stats_.icmp_echo_replies;
  m[0] = 129;
  Put16(m + 2, 0);
  Put16(m + 2, ChecksumFinish(ChainSum(chain, PseudoHeaderSum(local_, src, kProtoIcmpV6,
                                                              uint32_t(total)))));
  if (chain.parts.size() == 1) return SendIp(kProtoIcmpV6, src, std::move(chain.parts[0]));
  SendIpChain(kProtoIcmpV6, src, chain);
}

bool Core::TakeIcmpErrorToken(Time now) {
  if (icmp_refilled_) {
    double secs = std::chrono::duration<double>(now - *icmp_refilled_).count();
    if (secs > 0) icmp_tokens_ = std::min<double>(kIcmpErrorBurst, icmp_tokens_ + secs * kIcmpErrorsPerSecond);
  }
  icmp_refilled_ = now;
  if (icmp_tokens_ < 1) return false;
  icmp_tokens_ -= 1;
  return true;
}

void Core::SendIcmpError(uint8_t type, uint8_t code, const asio::ip::address& to,
                         std::span<const uint8_t> original, Time now, uint32_t word) {
  if (BadSource(to) || to.is_unspecified()) return;
  if (!TakeIcmpErrorToken(now)) {
    ++stats_.icmp_errors_limited;
    return;
  }
  // Quote as much of the offending packet as fits: 576 bytes in all for
  // IPv4 (RFC 1812 4.3.2.3), the minimum MTU for IPv6 (RFC 4443 2.4).
  std::size_t ip_hdr = v6_ ? kIpv6Header : kIpv4Header;
  std::size_t limit = (v6_ ? 1280 : 576) - ip_hdr - 8;
  std::size_t quote = std::min(original.size(), limit);
  Packet pkt = NewPacket();
  pkt->set(kTransportOffset, 8 + quote);
  uint8_t* m = pkt->data();
  std::memset(m, 0, 8);
  m[0] = type;
  m[1] = code;
  Put32(m + 4, word);
  std::memcpy(m + 8, original.data(), quote);
  uint32_t sum = ChecksumAdd(pkt->bytes(), v6_ ? PseudoHeaderSum(local_, to, kProtoIcmpV6,
                                                                 uint32_t(8 + quote))
                                               : 0);
  Put16(m + 2, ChecksumFinish(sum));
  ++stats_.icmp_errors_sent;
  SendIp(v6_ ? kProtoIcmpV6 : kProtoIcmp, to, std::move(pkt));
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
  Put16(head, src_port);
  Put16(head + 2, to.port);
  Put16(head + 4, uint16_t(ulen));
  Put16(head + 6, 0);
  uint32_t sum = PseudoHeaderSum(local_, to.addr, kProtoUdp, uint32_t(ulen));
  sum = ChecksumAdd(head, sum);
  sum = ChecksumAdd(payload, sum);
  uint16_t csum = ChecksumFinish(sum);
  Put16(head + 6, csum == 0 ? 0xffff : csum);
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

void Core::SendTransport(uint8_t proto, const asio::ip::address& src, const asio::ip::address& dst,
                         Packet pkt) {
  SendIp(proto, dst, std::move(pkt));
}

void Core::SendIp(uint8_t proto, const asio::ip::address& dst, Packet pkt) {
  std::size_t ip_hdr = v6_ ? kIpv6Header : kIpv4Header;
  if (ip_hdr + pkt->size() > mtu_) {
    SendIpBytes(proto, dst, pkt->bytes());
    return;
  }
  if (pkt->headroom() < ip_hdr + PacketBuf::kHeadroom) {
    // Keep the WireGuard headroom in front of the IP header.
    std::size_t n = pkt->size();
    if (kTransportOffset + n + PacketBuf::kTailroom > PacketBuf::kSize) return;
    std::memmove(pkt->storage() + kTransportOffset, pkt->data(), n);
    pkt->set(kTransportOffset, n);
  }
  WriteIpHeader(*pkt, proto, dst, std::nullopt, next_frag_id_++);
  Emit(std::move(pkt));
}

void Core::SendIpBytes(uint8_t proto, const asio::ip::address& dst, std::span<const uint8_t> bytes) {
  std::size_t ip_hdr = v6_ ? kIpv6Header : kIpv4Header;
  std::size_t max = v6_ ? kMaxIpPayload : kMaxIpPayload - ip_hdr;
  if (bytes.size() > max) {
    ++stats_.tx_too_big;
    return;
  }
  if (ip_hdr + bytes.size() <= mtu_) {
    Packet pkt = NewPacket();
    pkt->set(kTransportOffset, bytes.size());
    std::memcpy(pkt->data(), bytes.data(), bytes.size());
    WriteIpHeader(*pkt, proto, dst, std::nullopt, next_frag_id_++);
    return Emit(std::move(pkt));
  }
  SendFragments(proto, dst, bytes, {});
}

void Core::SendFragments(uint8_t proto, const asio::ip::address& dst, std::span<const uint8_t> head,
                         std::span<const uint8_t> body) {
  Gather g{head, body};
  Batch batch(*this);
  // Every fragment but the last carries a multiple of 8 bytes.
  std::size_t per = v6_ ? (mtu_ - kIpv6Header - kFragHeader) & ~std::size_t(7)
                        : (mtu_ - kIpv4Header) & ~std::size_t(7);
  uint32_t id = next_frag_id_++;
  for (std::size_t off = 0; off < g.size(); off += per) {
    std::size_t n = std::min(per, g.size() - off);
    Packet pkt = NewPacket();
    pkt->set(kTransportOffset + kFragHeader, n);
    g.Copy(off, n, pkt->data());
    WriteIpHeader(*pkt, proto, dst, std::make_pair(uint32_t(off), off + n < g.size()), id);
    Emit(std::move(pkt));
  }
}

void Core::SendIpChain(uint8_t proto, const asio::ip::address& dst, const PacketChain& chain) {
  std::vector<uint8_t> flat(chain.size());  // rare: answers to fragmented pings
  chain.CopyTo(flat);
  SendIpBytes(proto, dst, flat);
}

void Core::WriteIpHeader(PacketBuf& pkt, uint8_t proto, const asio::ip::address& dst,
                         std::optional<std::pair<uint32_t, bool>> frag, uint32_t id) {
  if (!v6_) {
    std::size_t total = kIpv4Header + pkt.size();
    uint8_t* h = pkt.push_front(kIpv4Header);
    h[0] = 0x45;
    h[1] = 0;
    Put16(h + 2, uint16_t(total));
    Put16(h + 4, uint16_t(id));
    uint16_t fo = 0;
    if (frag) fo = uint16_t((frag->first / 8) | (frag->second ? 0x2000 : 0));
    Put16(h + 6, fo);
    h[8] = 64;
    h[9] = proto;
    Put16(h + 10, 0);
    auto s = local_.to_v4().to_bytes();
    auto d = dst.to_v4().to_bytes();
    std::memcpy(h + 12, s.data(), 4);
    std::memcpy(h + 16, d.data(), 4);
    Put16(h + 10, ChecksumFinish(ChecksumAdd({h, kIpv4Header})));
    return;
  }
  uint8_t nh = proto;
  if (frag) {
    uint8_t* f = pkt.push_front(kFragHeader);
    f[0] = proto;
    f[1] = 0;
    Put16(f + 2, uint16_t(frag->first | (frag->second ? 1 : 0)));
    Put32(f + 4, id);
    nh = kExtFragment;
  }
  std::size_t payload = pkt.size();
  uint8_t* h = pkt.push_front(kIpv6Header);
  Put32(h, 0x60000000);
  Put16(h + 4, uint16_t(payload));
  h[6] = nh;
  h[7] = 64;
  auto s = local_.to_v6().to_bytes();
  auto d = dst.to_v6().to_bytes();
  std::memcpy(h + 8, s.data(), 16);
  std::memcpy(h + 24, d.data(), 16);
}

void Core::Emit(Packet pkt) {
  ++stats_.tx_packets;
  if (batch_depth_ > 0) {
    out_.push_back(std::move(pkt));
    return;
  }
  if (output_) output_(std::span<Packet>(&pkt, 1));
}

void Core::Flush() {
  if (out_.empty()) return;
  if (output_) output_(std::span<Packet>(out_));
  out_.clear();
}

void Core::OnTimers(Time now) {
  Batch batch(*this);
  ExpireReassemblies(now);
  tcp_->OnTimers(now);
}

void Core::ExpireReassemblies(Time now) {
  for (auto it = reassembly_.begin(); it != reassembly_.end();) {
    if (it->second.expires <= now) {
      // Time exceeded in reassembly, when the first fragment is there to be
      // quoted (RFC 792 and RFC 1122 3.3.2; RFC 8200 4.5).
      auto& frags = it->second.frags;
      if (!frags.empty() && frags[0].offset == 0) {
        PacketBuf& first = *frags[0].pkt;
        std::size_t hdr = std::min<std::size_t>(frags[0].hdr_len, first.headroom());
        const auto& k = it->first.src;
        asio::ip::address src = v6_ ? V6(k.data()) : V4(k.data());
        if (v6_) {
          SendIcmpError(3, 1, src, {first.data() - hdr, hdr + first.size()}, now);
        } else {
          SendIcmpError(11, 1, src, {first.data() - hdr, hdr + first.size()}, now);
        }
      }
      reassembly_packets_ -= it->second.frags.size();
      stats_.frag_dropped += it->second.frags.size();
      it = reassembly_.erase(it);
    } else {
      ++it;
    }
  }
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
}

}  // namespace copse::netstack
