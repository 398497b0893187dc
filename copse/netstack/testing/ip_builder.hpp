// Builds IPv4/IPv6 packets byte by byte for tests, so a test can state
// exactly what arrives on the wire (bad checksums and odd headers included).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <asio/ip/address.hpp>

#include "copse/base/big_endian.hpp"
#include "copse/base/packet.hpp"
#include "copse/netstack/checksum.hpp"

namespace copse::netstack::testing {

using Bytes = std::vector<uint8_t>;


inline Bytes Pattern(std::size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + (i >> 8));
  return b;
}

// A UDP datagram (header and payload) with its checksum.
inline Bytes Udp(const asio::ip::address& src, const asio::ip::address& dst, uint16_t sport,
                 uint16_t dport, std::span<const uint8_t> payload) {
  Bytes u(8 + payload.size());
  StoreBe16(&u[0], sport);
  StoreBe16(&u[2], dport);
  StoreBe16(&u[4], uint16_t(u.size()));
  std::memcpy(u.data() + 8, payload.data(), payload.size());
  uint16_t c = ChecksumFinish(ChecksumAdd(u, PseudoHeaderSum(src, dst, 17, uint32_t(u.size()))));
  StoreBe16(&u[6], c == 0 ? 0xffff : c);
  return u;
}

// An ICMP (v4) or ICMPv6 echo request with its checksum.
inline Bytes EchoRequest(const asio::ip::address& src, const asio::ip::address& dst, uint16_t id,
                         uint16_t seq, std::span<const uint8_t> data) {
  Bytes m(8 + data.size());
  m[0] = src.is_v6() ? 128 : 8;
  StoreBe16(&m[4], id);
  StoreBe16(&m[6], seq);
  std::memcpy(m.data() + 8, data.data(), data.size());
  uint32_t sum = src.is_v6() ? PseudoHeaderSum(src, dst, 58, uint32_t(m.size())) : 0;
  StoreBe16(&m[2], ChecksumFinish(ChecksumAdd(m, sum)));
  return m;
}

struct V4Opts {
  uint16_t id = 1;
  uint32_t frag_offset = 0;  // bytes, a multiple of 8
  bool more = false;
  std::size_t option_words = 0;  // 32-bit words of NOP options
  uint8_t ttl = 64;
};

inline Bytes Ipv4(const asio::ip::address& src, const asio::ip::address& dst, uint8_t proto,
                  std::span<const uint8_t> payload, V4Opts o = {}) {
  std::size_t ihl = 20 + o.option_words * 4;
  Bytes p(ihl + payload.size());
  p[0] = uint8_t(0x40 | (ihl / 4));
  StoreBe16(&p[2], uint16_t(p.size()));
  StoreBe16(&p[4], o.id);
  StoreBe16(&p[6], uint16_t((o.frag_offset / 8) | (o.more ? 0x2000 : 0)));
  p[8] = o.ttl;
  p[9] = proto;
  auto s = src.to_v4().to_bytes();
  auto d = dst.to_v4().to_bytes();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP
  StoreBe16(&p[10], ChecksumFinish(ChecksumAdd({p.data(), ihl})));
  std::memcpy(p.data() + ihl, payload.data(), payload.size());
  return p;
}

// rest: extension headers (if any) followed by the upper-layer bytes.
inline Bytes Ipv6(const asio::ip::address& src, const asio::ip::address& dst, uint8_t next_header,
                  std::span<const uint8_t> rest) {
  Bytes p(40 + rest.size());
  p[0] = 0x60;
  StoreBe16(&p[4], uint16_t(rest.size()));
  p[6] = next_header;
  p[7] = 64;
  auto s = src.to_v6().to_bytes();
  auto d = dst.to_v6().to_bytes();
  std::memcpy(&p[8], s.data(), 16);
  std::memcpy(&p[24], d.data(), 16);
  std::memcpy(p.data() + 40, rest.data(), rest.size());
  return p;
}

// An IPv6 extension header of 8 * (1 + len_units) bytes: next header, length,
// then body (padded with zeros; for options, zeros are Pad1).
inline Bytes ExtHeader(uint8_t next_header, std::span<const uint8_t> body, uint8_t len_units = 0) {
  Bytes e(8 * (std::size_t(len_units) + 1));
  e[0] = next_header;
  e[1] = len_units;
  if (!body.empty()) std::memcpy(e.data() + 2, body.data(), std::min(body.size(), e.size() - 2));
  return e;
}

inline Bytes FragHeader(uint8_t next_header, uint32_t offset, bool more, uint32_t id) {
  Bytes f(8);
  f[0] = next_header;
  StoreBe16(&f[2], uint16_t(offset | (more ? 1 : 0)));
  StoreBe32(&f[4], id);
  return f;
}

inline Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Packet ToPacket(std::span<const uint8_t> b) {
  Packet p = NewPacket();
  p->set(PacketBuf::kHeadroom, b.size());
  std::memcpy(p->data(), b.data(), b.size());
  return p;
}

}  // namespace copse::netstack::testing
