// IP output: headers written in place, fragments when over the MTU, and
// the batch that holds packets until the outermost call ends.
#include "copse/netstack/core.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "copse/base/big_endian.hpp"
#include "copse/netstack/core_internal.hpp"

namespace copse::netstack {

using namespace ip;

namespace {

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
    StoreBe16(h + 2, uint16_t(total));
    StoreBe16(h + 4, uint16_t(id));
    uint16_t fo = 0;
    if (frag) fo = uint16_t((frag->first / 8) | (frag->second ? 0x2000 : 0));
    StoreBe16(h + 6, fo);
    h[8] = 64;
    h[9] = proto;
    StoreBe16(h + 10, 0);
    auto s = local_.to_v4().to_bytes();
    auto d = dst.to_v4().to_bytes();
    std::memcpy(h + 12, s.data(), 4);
    std::memcpy(h + 16, d.data(), 4);
    StoreBe16(h + 10, ChecksumFinish(ChecksumAdd({h, kIpv4Header})));
    return;
  }
  uint8_t nh = proto;
  if (frag) {
    uint8_t* f = pkt.push_front(kFragHeader);
    f[0] = proto;
    f[1] = 0;
    StoreBe16(f + 2, uint16_t(frag->first | (frag->second ? 1 : 0)));
    StoreBe32(f + 4, id);
    nh = kExtFragment;
  }
  std::size_t payload = pkt.size();
  uint8_t* h = pkt.push_front(kIpv6Header);
  StoreBe32(h, 0x60000000);
  StoreBe16(h + 4, uint16_t(payload));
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

}  // namespace copse::netstack
