// Inbound message parsing: any datagram from the network must be dropped or
// handled without a fault. When the input's first byte is odd, mac1 is made
// valid first, so the fuzzer reaches the handshake code behind it.
#include <cstdint>
#include <cstring>

#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/messages.hpp"

using namespace copse;
using namespace copse::wireguard;

namespace {

struct World {
  Engine engine;
  EngineOutput out;
  Key peer_mac1_key{};  // the key a peer uses for mac1 of messages to us
  Time now = Time{} + std::chrono::hours(1);
  World() {
    Key priv{}, peer{};
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(i + 1), peer[i] = uint8_t(200 - i);
    peer = PublicFromPrivate(peer);
    std::string text = "private_key=" + ToHex(priv) + "\npublic_key=" + ToHex(peer) +
                       "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\nendpoint=192.0.2.1:1\n";
    if (!engine.Set(text, now, out)) __builtin_trap();
    engine.Up(now, out);
    peer_mac1_key = Hash(AsBytes(kLabelMac1), PublicFromPrivate(priv));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 1) return 0;
  const bool fix_mac = data[0] & 1;
  ++data;
  --size;
  if (size > PacketBuf::kSize) return 0;
  Packet p = NewPacket();
  p->set(0, size);
  std::memcpy(p->data(), data, size);
  if (fix_mac && (size == initiation::kSize || size == response::kSize)) {
    const Mac m = KeyedMac(w.peer_mac1_key, std::span<const uint8_t>(p->data(), size - 32));
    std::memcpy(p->data() + size - 32, m.data(), 16);
  }
  w.now += std::chrono::milliseconds(25);
  w.engine.OnDatagram(std::move(p), {asio::ip::make_address("192.0.2.1"), 1}, w.now, w.out);
  w.engine.OnTimers(w.now, w.out);
  w.out.clear();
  return 0;
}
