// The protocol's timers as plain deadlines per peer: retransmitted
// initiations, keepalives, a new handshake when sent data goes unanswered,
// key expiry and zeroing. The rekey on a session's age and message count is
// decided as packets go out (send_staged in engine_send.cpp) and come in
// (finish_data in engine_receive.cpp), not by a timer.
#include <fmt/format.h>

#include "copse/wireguard/engine.hpp"

namespace copse::wireguard {
namespace {

void min_into(std::optional<Time>& acc, const std::optional<Time>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

Time Engine::jittered(Time t) const {
  const auto max = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax).count();
  return t + std::chrono::microseconds(opts_.random() % (max + 1));
}

void Engine::traversal(Peer& p, Time now) {
  if (p.persistent_keepalive != 0) {
    p.persistent_keepalive_at = now + std::chrono::seconds(p.persistent_keepalive);
  }
}

void Engine::packet_sent(Peer& p, Time now, bool data) {
  // Anything authenticated going out answers the peer: no keepalive owed.
  p.send_keepalive_at.reset();
  if (data && !p.new_handshake_at) p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  traversal(p, now);
}

void Engine::packet_received(Peer& p, Time now) {
  p.new_handshake_at.reset();
  traversal(p, now);
}

void Engine::session_derived(Peer& p, Time now) { p.zero_keys_at = now + kZeroKeysAfter; }

void Engine::OnTimers(Time now, EngineOutput& out) {
  for (auto& p : peers_) peer_timers(*p, now, out);
}

void Engine::peer_timers(Peer& p, Time now, EngineOutput& out) {
  // Sessions past their life are wiped, not just refused.
  p.keypairs.DropCreatedBy(now - kRejectAfterTime, forgetting());
  if (!up_) return;
  if (p.zero_keys_at && now >= *p.zero_keys_at) {
    zero_keys(p);
  }
  if (p.retransmit_handshake_at && now >= *p.retransmit_handshake_at) {
    p.retransmit_handshake_at.reset();
    if (p.handshake_attempts >= kMaxHandshakeAttempts) {
      // Given up for now: staged packets go; the next packet or persistent
      // keepalive starts a fresh round of attempts.
      stats_.dropped_no_session += p.staged.Clear();
      clear_handshake(p);
      if (!p.zero_keys_at) p.zero_keys_at = now + kZeroKeysAfter;
      opts_.log(LogLevel::Verbose, fmt::format("handshake with peer {} did not complete after {} attempts",
                            ToBase64(p.keys.remote_pub), p.handshake_attempts + 1));
    } else {
      ++p.handshake_attempts;
      send_initiation(p, now, true, out);
    }
  }
  if (p.send_keepalive_at && now >= *p.send_keepalive_at) {
    p.send_keepalive_at.reset();
    send_keepalive(p, now, out);
  }
  if (p.new_handshake_at && now >= *p.new_handshake_at) {
    p.new_handshake_at.reset();
    send_initiation(p, now, false, out);
  }
  if (p.persistent_keepalive_at && now >= *p.persistent_keepalive_at) {
    p.persistent_keepalive_at.reset();
    send_keepalive(p, now, out);
  }
}

std::optional<Time> Engine::NextDeadline() const {
  std::optional<Time> t;
  for (const auto& p : peers_) {
    p->keypairs.ForEach([&](const Keypair& kp) { min_into(t, kp.created + kRejectAfterTime); });
    if (!up_) continue;
    min_into(t, p->zero_keys_at);
    min_into(t, p->retransmit_handshake_at);
    min_into(t, p->send_keepalive_at);
    min_into(t, p->new_handshake_at);
    min_into(t, p->persistent_keepalive_at);
  }
  return t;
}

}  // namespace copse::wireguard
