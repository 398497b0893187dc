#include "copse/wireguard/keypairs.hpp"

#include <cstring>

#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {

bool SealData(Keypair& kp, PacketBuf& pkt) {
  const std::size_t len = pkt.size();
  const std::size_t padded = (len + 15) & ~std::size_t{15};
  if (pkt.headroom() < data::kHeader || pkt.tailroom() < (padded - len) + kAeadTag) {
    // A packet placed off the standard offset is moved there when it fits.
    if (len > PacketBuf::kMaxPayload) return false;
    std::memmove(pkt.storage() + PacketBuf::kHeadroom, pkt.data(), len);
    pkt.set(PacketBuf::kHeadroom, len);
  }
  std::memset(pkt.data() + len, 0, padded - len);
  const uint64_t counter = kp.send_counter++;
  kp.send.Seal(counter, pkt.data(), padded);
  pkt.resize(padded + kAeadTag);
  uint8_t* h = pkt.push_front(data::kHeader);
  store_type(h, MessageType::Data);
  store32(h + data::kReceiver, kp.remote_index);
  store64(h + data::kCounter, counter);
  return true;
}

}  // namespace copse::wireguard
