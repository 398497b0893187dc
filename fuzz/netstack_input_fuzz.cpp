// Packet input of the stack's core: arbitrary bytes as a sequence of IP
// packets, with time moving between them. Nothing may crash, leak or read
// out of bounds; a UDP port and a TCP listener are open so well-formed
// packets reach deeper code.
//
// Input: byte 0 picks the family (even: IPv4, odd: IPv6); then records of
// [len_hi, len_lo, advance_ms, len bytes of packet].
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "copse/netstack/core.hpp"
#include "copse/netstack/tcp_layer.hpp"

using namespace copse;
using namespace copse::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool v6 = data[0] & 1;
  std::size_t sent = 0;
  Core core({v6 ? asio::ip::make_address("fd00::2") : asio::ip::make_address("10.0.0.2"), 1280,
             [&](std::span<Packet> p) { sent += p.size(); }});
  std::size_t received = 0;
  (void)core.UdpBind(7, [&](const AddrPort&, PacketChain& c) {
    received += c.size();
    return true;
  }, {});
  (void)core.tcp().Listen(80);
  Time now = Time(std::chrono::hours(1));
  std::size_t i = 1;
  while (i + 3 <= size) {
    std::size_t len = (std::size_t(data[i]) << 8) | data[i + 1];
    now += std::chrono::milliseconds(data[i + 2]) * 100;
    i += 3;
    len = std::min({len, size - i, PacketBuf::kMaxPayload});
    Packet pkt = NewPacket();
    pkt->set(PacketBuf::kHeadroom, len);
    std::memcpy(pkt->data(), data + i, len);
    i += len;
    core.Input(std::move(pkt), now);
    core.OnTimers(now);
  }
  core.Close();
  return 0;
}
