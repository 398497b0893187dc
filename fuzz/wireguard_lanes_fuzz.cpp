// A decrypted packet's lane: any bytes a peer sealed (IPv4 or IPv6 headers
// of any length, fragments, junk) must give a lane in range, reading no
// byte past the packet (the buffer's bytes after it are set two ways, and
// the lane must not change). The first input byte picks the number of lanes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "copse/wireguard/interface_lanes.hpp"

using namespace copse;
using namespace copse::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t lanes = 1 + data[0] % 8;
  const std::size_t n = std::min(size - 1, PacketBuf::kMaxPayload);
  Packet p = NewPacket();
  p->resize(n);
  std::memcpy(p->data(), data + 1, n);
  std::memset(p->data() + n, 0x00, p->tailroom());
  const std::size_t lane = DeliveryLanes::LaneOf(*p, lanes);
  std::memset(p->data() + n, 0xff, p->tailroom());
  if (lane >= lanes || DeliveryLanes::LaneOf(*p, lanes) != lane) std::abort();
  return 0;
}
