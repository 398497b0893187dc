// Fragment reassembly, bounded in datagrams, packets and time, overall and
// per source.
#include "copse/netstack/core.hpp"

#include <algorithm>

#include "copse/netstack/core_internal.hpp"

namespace copse::netstack {

using namespace ip;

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
  // A new fragment is refused (as Linux does, rather than evicting) when
  // the table or this source's share of it is full.
  SourceShare& share = reassembly_sources_[key.src];
  const bool packets_full = reassembly_packets_ >= kMaxReassemblyPackets ||
                            share.packets >= kMaxReassemblyPacketsPerSource;
  if (it == reassembly_.end()) {
    if (reassembly_.size() >= kMaxReassemblies || share.datagrams >= kMaxReassembliesPerSource ||
        packets_full) {
      ++stats_.frag_dropped;
      if (share.datagrams == 0) reassembly_sources_.erase(key.src);
      return;
    }
    it = reassembly_.emplace(key, Reassembly{}).first;
    it->second.expires = now + kReassemblyTimeout;
    it->second.proto = proto;
    ++share.datagrams;
  } else if (packets_full) {
    ++stats_.frag_dropped;
    return;
  }
  Reassembly& r = it->second;
  auto discard = [&] {
    stats_.frag_dropped += r.frags.size() + 1;
    ForgetReassembly(it);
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
  ++share.packets;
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
  ForgetReassembly(it);
  ++stats_.frag_reassembled;

  // The IP header is still in the first fragment's buffer in front of its
  // payload; quote it in ICMP errors.
  PacketBuf& first = *chain.parts[0];
  std::size_t hdr = std::min<std::size_t>(first_hdr, first.headroom());
  std::span<const uint8_t> original{first.data() - hdr, hdr + first.size()};

  if (!v6) return Deliver(final_proto, src, dst, std::move(chain), original, now);
  DeliverReassembledV6(final_proto, src, dst, std::move(chain), original, now);
}

Core::Reassemblies::iterator Core::ForgetReassembly(Reassemblies::iterator it) {
  const std::size_t packets = it->second.frags.size();
  reassembly_packets_ -= packets;
  auto src = reassembly_sources_.find(it->first.src);
  src->second.packets -= packets;
  if (--src->second.datagrams == 0) reassembly_sources_.erase(src);
  return reassembly_.erase(it);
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
      stats_.frag_dropped += it->second.frags.size();
      it = ForgetReassembly(it);
    } else {
      ++it;
    }
  }
}

}  // namespace copse::netstack
