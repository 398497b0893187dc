// The engine's send path, under the caller's lock (interface.cpp):
//   OnPacket: allowed IPs pick the peer -> staged -> SendStaged
//   SendStaged: a usable session seals each staged packet (EncryptAndSend;
//     the AEAD deferred to the caller as a seal job under deferred crypto),
//     else an initiation goes out first; then the rekey on the session's age
//     (initiator) or its message count (either side).
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

bool UsableForSend(const Keypair* kp, Time now) {
  return kp != nullptr && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

}  // namespace

void Engine::SendInitiation(Peer& p, Time now, bool retry, EngineOutput& out) {
  if (!up_ || !p.endpoint || !self_.has_key || !p.keys.dh_ok) return;
  if (!retry) {
    // One initiation per rekey timeout; the retransmit timer covers the rest.
    if (p.last_initiation_sent && now - *p.last_initiation_sent < kRekeyTimeout) return;
    p.handshake_attempts = 0;
  }
  ClearHandshake(p);
  Packet pkt = NewPacket();
  pkt->resize(initiation::kSize);
  const uint32_t index = NewIndex(&p, nullptr);
  if (!CreateInitiation(self_, p.keys, p.hs, index, Timestamp(opts_.wall_clock()), pkt->data())) {
    indices_.erase(index);
    p.hs.Clear();
    return;
  }
  p.cookies.AddMacs(pkt->bytes(), now);
  p.last_initiation_sent = now;
  p.tx_bytes += pkt->size();
  out.send.push_back({std::move(pkt), *p.endpoint});
  p.retransmit_handshake_at = Jittered(now + kRekeyTimeout);
  PacketSent(p, now, false);
}

void Engine::SendKeepalive(Peer& p, Time now, EngineOutput& out) {
  if (!up_) return;
  if (p.staged.empty()) p.staged.Push(NewPacket());
  SendStaged(p, now, out);
}

void Engine::SendStaged(Peer& p, Time now, EngineOutput& out) {
  if (p.staged.empty()) return;
  Keypair* kp = p.keypairs.current();
  if (!UsableForSend(kp, now)) {
    SendInitiation(p, now, false, out);
    return;
  }
  while (!p.staged.empty()) {
    if (!UsableForSend(kp, now)) {
      SendInitiation(p, now, false, out);
      return;
    }
    EncryptAndSend(p, *kp, p.staged.Pop(), now, out);
  }
  // Keep the key fresh: the initiator rekeys on age, either side on count.
  if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || kp->send_counter >= kRekeyAfterMessages) {
    SendInitiation(p, now, false, out);
  }
}

void Engine::EncryptAndSend(Peer& p, Keypair& kp, Packet pkt, Time now, EngineOutput& out) {
  const std::size_t len = pkt->size();
  if (!p.endpoint) {
    ++stats_.dropped_no_session;
    return;
  }
  SealJob& job = out.seal.emplace_back();
  if (!PrepareSeal(kp, *pkt, job)) {
    out.seal.pop_back();
    ++stats_.dropped_no_session;
    return;
  }
  if (opts_.defer_data_crypto) {
    job.at = out.send.size();
  } else {
    RunSeal(job, *pkt);
    out.seal.pop_back();
  }
  p.tx_bytes += SealedSize(len);
  out.send.push_back({std::move(pkt), *p.endpoint});
  PacketSent(p, now, len != 0);
}

void Engine::OnPacket(Packet pkt, Time now, EngineOutput& out) {
  if (!up_ || !pkt) {
    ++stats_.dropped_no_session;
    return;
  }
  const uint8_t* d = pkt->data();
  Peer* p = nullptr;
  if (pkt->size() >= 20 && (d[0] >> 4) == 4) {
    p = routes_.Lookup4(d + 16);
  } else if (pkt->size() >= 40 && (d[0] >> 4) == 6) {
    p = routes_.Lookup6(d + 24);
  }
  if (p == nullptr) {
    ++stats_.dropped_no_peer;
    return;
  }
  if (!p->endpoint) {
    ++stats_.dropped_no_session;
    return;
  }
  if (p->staged.Push(std::move(pkt))) ++stats_.dropped_no_session;
  SendStaged(*p, now, out);
}

}  // namespace copse::wireguard
