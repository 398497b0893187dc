// Inbound message parsing: any datagram from the network must be dropped or
// handled without a fault. The first input byte picks the mode:
//   bit 1 clear: the rest is a raw datagram (bit 0 set: mac1 made valid first,
//     so the handshake code behind it is reached);
//   bit 1 set: the rest is the plaintext of a data message sealed under a real
//     session by a genuine peer, so the inner packet checks are reached.
#include <cstdint>
#include <cstring>

#include "copse/base/text.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/messages.hpp"

using namespace copse;
using namespace copse::wireguard;

namespace {

struct World {
  Engine engine;
  Engine peer;
  EngineOutput out, peer_out;
  Key peer_mac1_key{};  // the key a peer uses for mac1 of messages to us
  Key our_pub{};
  Time now = Time{} + std::chrono::hours(1);
  const AddrPort peer_addr{asio::ip::make_address("192.0.2.1"), 1};
  const AddrPort our_addr{asio::ip::make_address("192.0.2.2"), 2};

  World() {
    Key priv{}, peer_priv{};
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(i + 1), peer_priv[i] = uint8_t(200 - i);
    our_pub = PublicFromPrivate(priv);
    const Key peer_pub = PublicFromPrivate(peer_priv);
    Set(engine, out, "private_key=" + ToHex(priv) + "\npublic_key=" + ToHex(peer_pub) +
                         "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\nendpoint=192.0.2.1:1\n");
    Set(peer, peer_out, "private_key=" + ToHex(peer_priv) + "\npublic_key=" + ToHex(our_pub) +
                            "\nallowed_ip=0.0.0.0/0\nendpoint=192.0.2.2:2\npersistent_keepalive_interval=25\n");
    engine.Up(now, out);
    peer.Up(now, peer_out);  // sends the initiation that makes the session
    for (int i = 0; i < 4; ++i) Carry();
    peer_mac1_key = Hash(AsBytes(kLabelMac1), our_pub);
  }
  static void Set(Engine& e, EngineOutput& o, const std::string& text) {
    if (!e.Set(text, Time{} + std::chrono::hours(1), o)) __builtin_trap();
  }
  void Carry() {
    for (auto& d : peer_out.send) engine.OnDatagram(std::move(d.pkt), peer_addr, now, out);
    peer_out.clear();
    for (auto& d : out.send) peer.OnDatagram(std::move(d.pkt), our_addr, now, peer_out);
    out.clear();
  }
  // A data message carrying plain, sealed under the peer's current session.
  Packet Sealed(const uint8_t* plain, std::size_t n) {
    const Peer* p = peer.FindPeer(our_pub);
    if (p == nullptr || !p->keypairs.current() || n > PacketBuf::kMaxPayload) return nullptr;
    Packet pkt = NewPacket();
    pkt->resize(n);
    std::memcpy(pkt->data(), plain, n);
    if (!SealData(*p->keypairs.current(), *pkt)) return nullptr;
    return pkt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (size > PacketBuf::kSize) return 0;
  Packet p;
  if (mode & 2) {
    p = w.Sealed(data, size);
    if (!p) return 0;
  } else {
    p = NewPacket();
    p->set(0, size);
    std::memcpy(p->data(), data, size);
    if ((mode & 1) && (size == initiation::kSize || size == response::kSize)) {
      const Mac m = KeyedMac(w.peer_mac1_key, std::span<const uint8_t>(p->data(), size - 32));
      std::memcpy(p->data() + size - 32, m.data(), 16);
    }
  }
  w.engine.OnDatagram(std::move(p), w.peer_addr, w.now, w.out);
  w.out.clear();
  return 0;
}
