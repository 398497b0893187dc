#include "copse/wireguard/keypairs.hpp"

#include <cstring>

#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {

namespace {

std::size_t Padded(std::size_t len) { return (len + 15) & ~std::size_t{15}; }

}  // namespace

std::size_t SealedSize(std::size_t len) { return data::kHeader + Padded(len) + kAeadTag; }

bool PrepareSeal(Keypair& kp, PacketBuf& pkt, SealJob& job) {
  const std::size_t len = pkt.size();
  if (pkt.headroom() < data::kHeader || pkt.tailroom() < (Padded(len) - len) + kAeadTag) {
    // A packet placed off the standard offset is moved there when it fits.
    if (len > PacketBuf::kMaxPayload) return false;
    std::memmove(pkt.storage() + PacketBuf::kHeadroom, pkt.data(), len);
    pkt.set(PacketBuf::kHeadroom, len);
  }
  job.key.k = kp.send.key();
  job.counter = kp.send_counter++;
  job.receiver = kp.remote_index;
  return true;
}

void RunSeal(const SealJob& job, PacketBuf& pkt) {
  const std::size_t len = pkt.size();
  const std::size_t padded = Padded(len);
  std::memset(pkt.data() + len, 0, padded - len);
  DataSeal(job.key.k, job.counter, pkt.data(), padded);
  pkt.resize(padded + kAeadTag);
  uint8_t* h = pkt.push_front(data::kHeader);
  StoreType(h, MessageType::Data);
  Store32(h + data::kReceiver, job.receiver);
  Store64(h + data::kCounter, job.counter);
}

bool SealData(Keypair& kp, PacketBuf& pkt) {
  SealJob job;
  if (!PrepareSeal(kp, pkt, job)) return false;
  RunSeal(job, pkt);
  return true;
}

}  // namespace copse::wireguard
