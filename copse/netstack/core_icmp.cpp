// ICMP and ICMPv6: echo replies, and rate-limited errors quoting the packet.
#include "copse/netstack/core.hpp"

#include <algorithm>
#include <cstring>

#include "copse/base/big_endian.hpp"
#include "copse/netstack/core_internal.hpp"

namespace copse::netstack {

using namespace ip;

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
    StoreBe16(m + 2, 0);
    StoreBe16(m + 2, ChecksumFinish(ChecksumAdd(chain.parts[0]->bytes())));
    return SendIp(kProtoIcmp, src, std::move(chain.parts[0]));
  }
  m[0] = 0;
  StoreBe16(m + 2, 0);
  StoreBe16(m + 2, ChecksumFinish(ChainSum(chain, 0)));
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
  StoreBe16(m + 2, 0);
  StoreBe16(m + 2, ChecksumFinish(ChainSum(chain, PseudoHeaderSum(local_, src, kProtoIcmpV6,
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
  StoreBe32(m + 4, word);
  std::memcpy(m + 8, original.data(), quote);
  uint32_t sum = ChecksumAdd(pkt->bytes(), v6_ ? PseudoHeaderSum(local_, to, kProtoIcmpV6,
                                                                 uint32_t(8 + quote))
                                               : 0);
  StoreBe16(m + 2, ChecksumFinish(sum));
  ++stats_.icmp_errors_sent;
  SendIp(v6_ ? kProtoIcmpV6 : kProtoIcmp, to, std::move(pkt));
}

}  // namespace copse::netstack
