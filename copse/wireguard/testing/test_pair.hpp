// Two engines joined by an in-memory link on a fake clock, for the unit tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/messages.hpp"
#include "copse/wireguard/uapi.hpp"

namespace copse::wireguard::testing {

inline Key NewPrivate() {
  Key k;
  GeneratePrivate(k);
  return k;
}

// An IPv4/UDP packet src -> dst with n payload bytes, at the standard headroom.
inline Packet Ip4Packet(const char* src, const char* dst, std::size_t n, uint8_t fill = 0xab) {
  Packet p = NewPacket();
  const std::size_t total = 28 + n;
  p->resize(total);
  uint8_t* d = p->data();
  std::memset(d, 0, total);
  d[0] = 0x45;
  d[2] = uint8_t(total >> 8);
  d[3] = uint8_t(total);
  d[8] = 64;
  d[9] = 17;
  const auto s = asio::ip::make_address_v4(src).to_bytes(), t = asio::ip::make_address_v4(dst).to_bytes();
  std::memcpy(d + 12, s.data(), 4);
  std::memcpy(d + 16, t.data(), 4);
  std::memset(d + 28, fill, n);
  return p;
}

// An IPv6/UDP packet src -> dst with n payload bytes.
inline Packet Ip6Packet(const char* src, const char* dst, std::size_t n) {
  Packet p = NewPacket();
  const std::size_t total = 48 + n;
  p->resize(total);
  uint8_t* d = p->data();
  std::memset(d, 0, total);
  d[0] = 0x60;
  d[4] = uint8_t((8 + n) >> 8);
  d[5] = uint8_t(8 + n);
  d[6] = 17;
  d[7] = 64;
  const auto s = asio::ip::make_address_v6(src).to_bytes(), t = asio::ip::make_address_v6(dst).to_bytes();
  std::memcpy(d + 8, s.data(), 16);
  std::memcpy(d + 24, t.data(), 16);
  return p;
}

struct Node {
  explicit Node(EngineOptions o, const char* ip, uint16_t port)
      : engine(std::move(o)), addr{asio::ip::make_address(ip), port}, priv(NewPrivate()),
        pub(PublicFromPrivate(priv)) {}
  Engine engine;
  AddrPort addr;
  Key priv, pub;
  EngineOutput out;
  std::vector<Packet> delivered;
  std::vector<Datagram> sent_log;  // copies of every datagram sent, when recording
  // Under deferred data crypto, what the adapter does after every call:
  // open and finish the data messages taken in, seal what is to be sent.
  void Complete(Time now) {
    if (!out.open.empty()) {
      for (auto& job : out.open) RunOpen(job);
      engine.FinishOpen(now, out);
    }
    for (auto& job : out.seal) RunSeal(job, *out.send[job.at].pkt);
    out.seal.clear();
  }
};

// a (10.0.0.1) and b (10.0.0.2) know each other; a has b's endpoint, b has
// a's only when both_endpoints.
class Pair {
 public:
  struct Options {
    bool psk = false;
    bool both_endpoints = true;
    uint32_t under_load = 256;
    bool defer_crypto = false;
  };
  Pair() : Pair(Options{}) {}
  explicit Pair(Options o)
      : a(EngineOptionsFor(o), "192.0.2.1", 1001), b(EngineOptionsFor(o), "192.0.2.2", 1002) {
    std::string psk;
    if (o.psk) {
      Key k;
      RandomBytes(k);
      psk = "preshared_key=" + ToHex(k) + "\n";
    }
    Set(a, "private_key=" + ToHex(a.priv) + "\npublic_key=" + ToHex(b.pub) + "\n" + psk +
               "allowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:1002\n");
    Set(b, "private_key=" + ToHex(b.priv) + "\npublic_key=" + ToHex(a.pub) + "\n" + psk +
               "allowed_ip=10.0.0.1/32\n" + (o.both_endpoints ? "endpoint=192.0.2.1:1001\n" : ""));
    a.engine.Up(now, a.out);
    b.engine.Up(now, b.out);
  }

  void Set(Node& n, const std::string& text) {
    auto r = n.engine.Set(text, now, n.out);
    ASSERT_TRUE(r) << r.error().message();
  }

  Node& other(Node& n) { return &n == &a ? b : a; }

  // Carries datagrams both ways until the link is quiet. drop(from, datagram)
  // may discard one; record keeps a copy of each.
  void Pump() {
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      for (Node* n : {&a, &b}) {
        n->Complete(now);
        for (auto& p : n->out.deliver) n->delivered.push_back(std::move(p));
        n->out.deliver.clear();
        auto sends = std::move(n->out.send);
        n->out.send.clear();
        for (auto& d : sends) {
          moved = true;
          if (record) {
            Packet c = NewPacket();
            c->set(d.pkt->headroom(), d.pkt->size());
            std::memcpy(c->data(), d.pkt->data(), d.pkt->size());
            n->sent_log.push_back({std::move(c), d.to});
          }
          if (drop && drop(*n, d)) continue;
          Node& dst = other(*n);
          if (!(d.to == dst.addr)) continue;
          if (duplicate && duplicate(*n, d)) {
            Packet c = NewPacket();
            c->set(0, d.pkt->size());
            std::memcpy(c->data(), d.pkt->data(), d.pkt->size());
            dst.engine.OnDatagram(std::move(c), n->addr, now, dst.out);
          }
          dst.engine.OnDatagram(std::move(d.pkt), n->addr, now, dst.out);
        }
      }
      if (!moved) return;
    }
    FAIL() << "link never went quiet";
  }

  void Send(Node& n, Packet p) {
    n.engine.OnPacket(std::move(p), now, n.out);
    Pump();
  }

  // Moves the fake clock forward to t, firing every timer due on the way.
  void AdvanceTo(Time t) {
    for (;;) {
      std::optional<Time> next;
      for (Node* n : {&a, &b}) {
        auto d = n->engine.NextDeadline();
        if (d && (!next || *d < *next)) next = d;
      }
      if (!next || *next > t) break;
      now = std::max(now, *next);
      a.engine.OnTimers(now, a.out);
      b.engine.OnTimers(now, b.out);
      Pump();
    }
    now = t;
  }
  void Advance(Duration d) { AdvanceTo(now + d); }

  const Peer& PeerOf(Node& n) { return *n.engine.FindPeer(other(n).pub); }

  std::function<bool(Node&, Datagram&)> drop;
  std::function<bool(Node&, Datagram&)> duplicate;  // deliver an extra copy first
  std::vector<std::pair<LogLevel, std::string>> logs;  // both engines' log lines
  bool record = false;
  Time now = Time{} + std::chrono::hours(1);
  Node a, b;

 private:
  EngineOptions EngineOptionsFor(const Options& o) {
    EngineOptions e;
    e.under_load_per_second = o.under_load;
    e.defer_data_crypto = o.defer_crypto;
    e.log = [this](LogLevel level, std::string_view l) { logs.emplace_back(level, l); };
    // Wall time follows the fake clock, so timestamps advance with it.
    e.wall_clock = [this] {
      return WallTime{} + std::chrono::seconds(1'700'000'000) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(now - Time{});
    };
    return e;
  }
};

inline std::size_t CountType(const std::vector<Datagram>& log, MessageType t) {
  std::size_t n = 0;
  for (const auto& d : log) n += d.pkt->data()[0] == uint8_t(t);
  return n;
}

}  // namespace copse::wireguard::testing
