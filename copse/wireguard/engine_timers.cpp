// The protocol's timers as plain deadlines per peer: retransmitted
// initiations, keepalives, a new handshake when sent data goes unanswered,
// key expiry and zeroing. The rekey on a session's age and message count is
// decided as packets go out (SendStaged in engine_send.cpp) and come in
// (FinishData in engine_receive.cpp), not by a timer.
#include <fmt/format.h>

#include "copse/wireguard/engine.hpp"

namespace copse::wireguard {
namespace {

void MinInto(std::optional<Time>& acc, const std::optional<Time>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

Time Engine::Jittered(Time t) const {
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax).count();
  return t + std::chrono::microseconds(opts_.random() % (max + 1));
}

void Engine::Traversal(Peer& p, Time now) {
  if (p.persistent_keepalive != 0) {
    p.persistent_keepalive_at = now + std::chrono::seconds(p.persistent_keepalive);
  }
}

void Engine::PacketSent(Peer& p, Time now, bool data) {
  // Anything authenticated going out answers the peer: no keepalive owed.
  p.send_keepalive_at.reset();
  if (data && !p.new_handshake_at) p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  Traversal(p, now);
}

void Engine::PacketReceived(Peer& p, Time now) {
  p.new_handshake_at.reset();
  Traversal(p, now);
}

void Engine::SessionDerived(Peer& p, Time now) { p.zero_keys_at = now + kZeroKeysAfter; }

void Engine::OnTimers(Time now, EngineOutput& out) {
  for (auto& p : peers_) PeerTimers(*p, now, out);
}

void Engine::PeerTimers(Peer& p, Time now, EngineOutput& out) {
  // Sessions past their life are wiped, not just refused.
  p.keypairs.DropCreatedBy(now - kRejectAfterTime, Forgetting());
  if (!up_) return;
  if (p.zero_keys_at && now >= *p.zero_keys_at) {
    ZeroKeys(p);
  }
  if (p.retransmit_handshake_at && now >= *p.retransmit_handshake_at) {
    p.retransmit_handshake_at.reset();
    if (p.handshake_attempts >= kMaxHandshakeAttempts) {
      // Given up for now: staged packets go; the next packet or persistent
      // keepalive starts a fresh round of attempts.
      stats_.dropped_no_session += p.staged.Clear();
      ClearHandshake(p);
      if (!p.zero_keys_at) p.zero_keys_at = now + kZeroKeysAfter;
      opts_.log(LogLevel::Verbose, fmt::format("handshake with peer {} did not complete after {} attempts",
                            ToBase64(p.keys.remote_pub), p.handshake_attempts + 1));
    } else {
      ++p.handshake_attempts;
      SendInitiation(p, now, true, out);
    }
  }
  if (p.send_keepalive_at && now >= *p.send_keepalive_at) {
    p.send_keepalive_at.reset();
    SendKeepalive(p, now, out);
  }
  if (p.new_handshake_at && now >= *p.new_handshake_at) {
    p.new_handshake_at.reset();
    SendInitiation(p, now, false, out);
  }
  if (p.persistent_keepalive_at && now >= *p.persistent_keepalive_at) {
    p.persistent_keepalive_at.reset();
    SendKeepalive(p, now, out);
  }
}

std::optional<Time> Engine::NextDeadline() const {
  std::optional<Time> t;
  for (const auto& p : peers_) {
    p->keypairs.ForEach([&](const Keypair& kp) { MinInto(t, kp.created + kRejectAfterTime); });
    if (!up_) continue;
    MinInto(t, p->zero_keys_at);
    MinInto(t, p->retransmit_handshake_at);
    MinInto(t, p->send_keepalive_at);
    MinInto(t, p->new_handshake_at);
    MinInto(t, p->persistent_keepalive_at);
  }
  return t;
}

}  // namespace copse::wireguard
