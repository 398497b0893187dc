// A stack listening on port 9111 that a test feeds hand-made segments from
// any source address, keeping what it sends back: a SYN flood, forged
// cookies, many peers at once.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "copse/netstack/core.hpp"
#include "copse/netstack/tcp_layer.hpp"
#include "copse/netstack/testing/ip_builder.hpp"

namespace copse::netstack::testing {

class ListenFixture {
 public:
  explicit ListenFixture(TcpConfig cfg = {})
      : core_({local_, 1280,
               [this](std::span<Packet> p) {
                 for (auto& x : p) out_.emplace_back(x->data(), x->data() + x->size());
               },
               {}, cfg}) {
    listener_ = *core_.tcp().Listen(9111);
  }

  struct Sent {
    asio::ip::address to;
    TcpSegment seg;  // its payload no longer points anywhere
  };

  void In(const asio::ip::address& src, const TcpHeaderOut& h, std::span<const uint8_t> payload = {}) {
    Packet p = NewTcpPacket(TcpHeaderLen(h), payload.size());
    if (!payload.empty()) std::memcpy(p->data() + TcpHeaderLen(h), payload.data(), payload.size());
    WriteTcpHeader(*p, h, src, local_);
    core_.Input(ToPacket(Ipv4(src, local_, 6, p->bytes())), now_);
  }
  // A SYN from src:port with timestamps, SACK-permitted and a window scale
  // of 7 when `options`.
  void Syn(const asio::ip::address& src, uint16_t port, uint32_t isn, bool options = true) {
    TcpHeaderOut h;
    h.src_port = port;
    h.dst_port = 9111;
    h.seq = isn;
    h.flags = kTcpSyn;
    h.window = 65535;
    h.mss = 1380;
    if (options) {
      h.wscale = 7;
      h.sack_permitted = true;
      h.ts = true;
      h.ts_val = 1000;
    }
    In(src, h);
  }
  // What the stack sent since the last call.
  std::vector<Sent> TakeOut() {
    std::vector<Sent> r;
    for (auto& b : out_) {
      asio::ip::address_v4::bytes_type d;
      std::memcpy(d.data(), &b[16], 4);
      auto seg = ParseTcpSegment(std::span<const uint8_t>(b).subspan(20));
      if (seg) r.push_back({asio::ip::address_v4(d), *seg});
    }
    out_.clear();
    return r;
  }
  // A connection from src:port, accepted, the peer's window `window`
  // (scaled by 7) and its data in sequence from peer_isn + 1.
  std::shared_ptr<TcpConn> Establish(const asio::ip::address& src, uint16_t port, uint16_t window,
                                     uint32_t peer_isn = 1000) {
    Syn(src, port, peer_isn);
    TcpSegment sa = SynAck();
    TcpHeaderOut h;
    h.src_port = port;
    h.dst_port = 9111;
    h.seq = peer_isn + 1;
    h.ack = sa.seq + 1;
    h.flags = kTcpAck;
    h.window = window;
    h.ts = true;
    h.ts_val = 1001;
    h.ts_ecr = sa.opts.ts_val.value_or(0);
    In(src, h);
    return listener_->Accept();
  }
  // The SYN-ACK answering the SYN just sent (none: flags 0).
  TcpSegment SynAck() {
    for (auto& s : TakeOut()) {
      if (s.seg.flags == (kTcpSyn | kTcpAck)) return s.seg;
    }
    return {};
  }

  const asio::ip::address local_ = asio::ip::make_address("10.9.0.1");
  std::vector<Bytes> out_;
  Core core_;
  std::shared_ptr<TcpListener> listener_;
  Time now_ = Time(std::chrono::hours(1000));
};

}  // namespace copse::netstack::testing
