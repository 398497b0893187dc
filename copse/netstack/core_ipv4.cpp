// IPv4 input: header checks, then a fragment or a whole datagram.
#include "copse/netstack/core.hpp"

#include "copse/base/big_endian.hpp"
#include "copse/netstack/core_internal.hpp"

namespace copse::netstack {

using namespace ip;

void Core::InputV4(Packet pkt, Time now) {
  const uint8_t* h = pkt->data();
  std::size_t ihl = std::size_t(h[0] & 0x0f) * 4;
  if (pkt->size() < kIpv4Header || ihl < kIpv4Header || pkt->size() < ihl) {
    ++stats_.rx_malformed;
    return;
  }
  std::size_t total = LoadBe16(h + 2);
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
  uint16_t frag = LoadBe16(h + 6);
  bool more = (frag & 0x2000) != 0;
  uint32_t offset = uint32_t(frag & 0x1fff) * 8;
  pkt->pull_front(ihl);  // options, if any, are skipped with the header
  if (more || offset != 0) {
    FragKey key{KeyBytes(src), KeyBytes(dst), LoadBe16(h + 4), proto};
    return InputFragment(key, proto, offset, more, std::move(pkt), ihl, src, dst, false, now);
  }
  PacketChain chain;
  chain.parts.push_back(std::move(pkt));
  std::span<const uint8_t> original{chain.parts[0]->data() - ihl, ihl + chain.parts[0]->size()};
  Deliver(proto, src, dst, std::move(chain), original, now);
}

}  // namespace copse::netstack
