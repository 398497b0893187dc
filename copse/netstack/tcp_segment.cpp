#include "copse/netstack/tcp_segment.hpp"

#include <cstring>

#include "copse/base/big_endian.hpp"
#include "copse/netstack/checksum.hpp"
#include "copse/netstack/ip_output.hpp"

namespace copse::netstack {
namespace {

constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptMss = 2;
constexpr uint8_t kOptWscale = 3;
constexpr uint8_t kOptSackPermitted = 4;
constexpr uint8_t kOptSack = 5;
constexpr uint8_t kOptTimestamp = 8;

// As Linux does: an option of the wrong length is ignored, and one whose
// length is impossible (below 2, or past the header) ends the parse with
// what came before it kept; the segment itself is never dropped for its
// options. Refusing it would treat alike-malformed options two ways, and
// gain nothing: the options are only hints to this end.
void ParseOptions(const uint8_t* p, std::size_t n, TcpOptionsSeen& o) {
  std::size_t i = 0;
  while (i < n) {
    uint8_t kind = p[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= n) return;
    uint8_t len = p[i + 1];
    if (len < 2 || i + len > n) return;
    const uint8_t* v = p + i + 2;
    switch (kind) {
      case kOptMss:
        if (len == 4) o.mss = LoadBe16(v);
        break;
      case kOptWscale:
        if (len == 3) o.wscale = v[0];
        break;
      case kOptSackPermitted:
        if (len == 2) o.sack_permitted = true;
        break;
      case kOptSack: {
        if (len < 10 || (len - 2) % 8 != 0) break;
        std::size_t blocks = (len - 2) / 8;
        for (std::size_t b = 0; b < blocks && o.sack_count < kTcpMaxSackBlocks; ++b) {
          o.sack[o.sack_count++] = {LoadBe32(v + 8 * b), LoadBe32(v + 8 * b + 4)};
        }
        break;
      }
      case kOptTimestamp:
        if (len == 10) {
          o.ts_val = LoadBe32(v);
          o.ts_ecr = LoadBe32(v + 4);
        }
        break;
      default:
        break;  // unknown options are skipped by their length
    }
    i += len;
  }
}

}  // namespace

std::optional<TcpSegment> ParseTcpSegment(std::span<const uint8_t> b) {
  if (b.size() < kTcpHeaderMin) return std::nullopt;
  std::size_t off = std::size_t(b[12] >> 4) * 4;
  if (off < kTcpHeaderMin || off > b.size()) return std::nullopt;
  TcpSegment s;
  s.src_port = LoadBe16(&b[0]);
  s.dst_port = LoadBe16(&b[2]);
  s.seq = LoadBe32(&b[4]);
  s.ack = LoadBe32(&b[8]);
  s.flags = b[13] & 0x3f;
  s.window = LoadBe16(&b[14]);
  ParseOptions(&b[kTcpHeaderMin], off - kTcpHeaderMin, s.opts);
  s.payload = b.subspan(off);
  return s;
}

TcpHeaderOut ResetFor(const TcpSegment& seg) {
  TcpHeaderOut h;
  h.src_port = seg.dst_port;
  h.dst_port = seg.src_port;
  if (seg.has(kTcpAck)) {
    h.seq = seg.ack;
    h.flags = kTcpRst;
  } else {
    h.ack = seg.seq + seg.seg_len();
    h.flags = kTcpRst | kTcpAck;
  }
  return h;
}

std::size_t TcpHeaderLen(const TcpHeaderOut& h) {
  std::size_t n = kTcpHeaderMin;
  if (h.mss) n += 4;
  if (h.wscale) n += 4;             // NOP + 3
  if (h.sack_permitted && !h.ts) n += 4;  // NOP NOP + 2; shares the timestamp's pad otherwise
  if (h.ts) n += 12;                // NOP NOP + 10 (or SACK-permitted + 10)
  if (h.sack_count) n += 4 + 8 * h.sack_count;  // NOP NOP + 2 + blocks
  return n;
}

Packet NewTcpPacket(std::size_t hdr_len, std::size_t payload_len) {
  Packet p = NewPacket();
  p->set(kTransportOffset, hdr_len + payload_len);
  return p;
}

void WriteTcpHeader(PacketBuf& pkt, const TcpHeaderOut& h, const asio::ip::address& src,
                    const asio::ip::address& dst) {
  uint8_t* p = pkt.data();
  std::size_t hl = TcpHeaderLen(h);
  StoreBe16(p, h.src_port);
  StoreBe16(p + 2, h.dst_port);
  StoreBe32(p + 4, h.seq);
  StoreBe32(p + 8, h.ack);
  p[12] = uint8_t((hl / 4) << 4);
  p[13] = h.flags;
  StoreBe16(p + 14, h.window);
  StoreBe16(p + 16, 0);
  StoreBe16(p + 18, 0);
  uint8_t* o = p + kTcpHeaderMin;
  if (h.mss) {
    o[0] = kOptMss;
    o[1] = 4;
    StoreBe16(o + 2, *h.mss);
    o += 4;
  }
  if (h.wscale) {
    o[0] = kOptNop;
    o[1] = kOptWscale;
    o[2] = 3;
    o[3] = *h.wscale;
    o += 4;
  }
  if (h.ts) {
    if (h.sack_permitted) {
      o[0] = kOptSackPermitted;
      o[1] = 2;
    } else {
      o[0] = kOptNop;
      o[1] = kOptNop;
    }
    o[2] = kOptTimestamp;
    o[3] = 10;
    StoreBe32(o + 4, h.ts_val);
    StoreBe32(o + 8, h.ts_ecr);
    o += 12;
  } else if (h.sack_permitted) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSackPermitted;
    o[3] = 2;
    o += 4;
  }
  if (h.sack_count) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSack;
    o[3] = uint8_t(2 + 8 * h.sack_count);
    o += 4;
    for (uint8_t i = 0; i < h.sack_count; ++i) {
      StoreBe32(o, h.sack[i].left);
      StoreBe32(o + 4, h.sack[i].right);
      o += 8;
    }
  }
  uint32_t sum = PseudoHeaderSum(src, dst, 6, uint32_t(pkt.size()));
  sum = ChecksumAdd(pkt.bytes(), sum);
  StoreBe16(p + 16, ChecksumFinish(sum));
}

}  // namespace copse::netstack
