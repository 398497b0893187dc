// IPv6 input: the extension header walk, then a fragment or a whole datagram.
#include "copse/netstack/core.hpp"

#include "copse/base/big_endian.hpp"
#include "copse/netstack/core_internal.hpp"

namespace copse::netstack {

using namespace ip;

int ip::CheckOptions(const uint8_t* p, std::size_t len) {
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

void Core::InputV6(Packet pkt, Time now) {
  if (pkt->size() < kIpv6Header) {
    ++stats_.rx_malformed;
    return;
  }
  const uint8_t* h = pkt->data();
  std::size_t payload = LoadBe16(h + 4);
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
      uint16_t fo = LoadBe16(e + 2);
      uint32_t offset = fo & 0xfff8;
      bool more = (fo & 1) != 0;
      if (offset == 0 && !more) {  // an atomic fragment (RFC 6946): no reassembly
        nh_at = off;
        nh = next;
        off += kFragHeader;
        continue;
      }
      FragKey key{KeyBytes(src), KeyBytes(dst), LoadBe32(e + 4), 0};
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

void Core::DeliverReassembledV6(uint8_t nh, const asio::ip::address& src,
                                const asio::ip::address& dst, PacketChain chain,
                                std::span<const uint8_t> original, Time now) {
  PacketBuf& first = *chain.parts[0];
  // The reassembled payload may start with more extension headers
  // (destination options); they sit in the first fragment (RFC 7112).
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

}  // namespace copse::netstack
