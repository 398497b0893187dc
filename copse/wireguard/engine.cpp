// The engine's configuration, its peers and the index table of their
// handshakes and sessions. The send path is in engine_send.cpp, the receive
// path in engine_receive.cpp, the protocol timers in engine_timers.cpp.
#include "copse/wireguard/engine.hpp"

#include <algorithm>

namespace copse::wireguard {

bool StagedQueue::Push(Packet p) {
  bool dropped = false;
  if (count_ == ring_.size()) {
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    dropped = true;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(p);
  ++count_;
  return dropped;
}

Packet StagedQueue::Pop() {
  Packet p = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return p;
}

std::size_t StagedQueue::Clear() {
  const std::size_t n = count_;
  while (count_ > 0) Pop();
  return n;
}

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = [](LogLevel, std::string_view) {};
  if (!opts_.wall_clock) opts_.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!opts_.random) opts_.random = RandomU32;
  indices_.reserve(64);
}

Engine::~Engine() {
  for (auto& p : peers_) ZeroKeys(*p);
}

// ---- configuration ----

Result<void> Engine::Set(std::string_view text, Time now, EngineOutput& out) {
  auto c = ParseSet(text);
  if (!c) return Fail(c.error());
  Apply(*c, now, out);
  return {};
}

Peer* Engine::PeerByKey(const Key& pub) {
  for (auto& p : peers_) {
    if (ConstantTimeEqual(p->keys.remote_pub, pub)) return p.get();
  }
  return nullptr;
}

void Engine::SetEndpoint(Peer& p, const AddrPort& e) {
  if (p.endpoint && *p.endpoint == e) return;
  p.endpoint = e;
  admitted_changes_.fetch_add(1, std::memory_order_relaxed);
}

const Peer* Engine::FindPeer(const Key& pub) const { return const_cast<Engine*>(this)->PeerByKey(pub); }

void Engine::RemovePeer(Peer* p) {
  ZeroKeys(*p);
  routes_.RemoveOwner(p);
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [p](const auto& q) { return q.get() == p; }),
               peers_.end());
}

void Engine::SetPrivateKey(const Key& k) {
  if (IsZero(k)) {
    self_.Clear();
  } else {
    self_.Set(k);
    // A peer with our own public key would be a loop; the reference behaviour drops it.
    if (Peer* same = PeerByKey(self_.pub)) RemovePeer(same);
  }
  checker_.SetKeys(self_.mac1_key, self_.cookie_key);
  for (auto& p : peers_) {
    // Sessions built on the old key are void.
    ZeroKeys(*p);
    p->keys.Recompute(self_);
  }
}

void Engine::Apply(const ConfigChange& c, Time now, EngineOutput& out) {
  if (c.private_key) SetPrivateKey(*c.private_key);
  if (c.listen_port) listen_port_ = *c.listen_port;
  if (c.fwmark) fwmark_ = *c.fwmark;
  if (c.replace_peers) {
    while (!peers_.empty()) RemovePeer(peers_.back().get());
  }
  for (const PeerChange& pc : c.peers) {
    Peer* p = PeerByKey(pc.public_key);
    if (pc.remove) {
      if (p != nullptr) RemovePeer(p);
      continue;
    }
    if (p == nullptr) {
      if (pc.update_only) continue;
      if (self_.has_key && ConstantTimeEqual(self_.pub, pc.public_key)) continue;
      peers_.push_back(std::make_unique<Peer>());
      p = peers_.back().get();
      p->keys.Set(pc.public_key);
      p->keys.Recompute(self_);
      p->cookies.SetKeys(p->keys.mac1_key, p->keys.cookie_key);
    }
    if (pc.preshared_key) p->keys.psk.k = *pc.preshared_key;
    if (pc.endpoint) SetEndpoint(*p, *pc.endpoint);
    if (pc.replace_allowed_ips) routes_.RemoveOwner(p);
    for (const Prefix& pre : pc.allowed_ips) routes_.Insert(pre, p);
    if (pc.persistent_keepalive) {
      const bool was_off = p->persistent_keepalive == 0;
      p->persistent_keepalive = *pc.persistent_keepalive;
      if (p->persistent_keepalive == 0) {
        p->persistent_keepalive_at.reset();
      } else if (was_off && up_) {
        // The side without an inbound port starts the tunnel: at once.
        SendKeepalive(*p, now, out);
      }
    }
  }
}

std::string Engine::Get(Time now) const {
  DeviceStatus st;
  if (self_.has_key) st.private_key = &self_.priv.k;
  st.listen_port = bound_port_ != 0 ? bound_port_ : listen_port_;
  st.fwmark = fwmark_;
  st.peers.reserve(peers_.size());
  for (const auto& p : peers_) {
    PeerStatus& ps = st.peers.emplace_back();
    ps.public_key = &p->keys.remote_pub;
    ps.preshared_key = &p->keys.psk.k;
    ps.endpoint = p->endpoint;
    ps.last_handshake = p->last_handshake;
    ps.tx_bytes = p->tx_bytes;
    ps.rx_bytes = p->rx_bytes;
    ps.persistent_keepalive = p->persistent_keepalive;
    ps.allowed_ips = routes_.PrefixesOf(p.get());
  }
  return FormatGet(st);
}

void Engine::Up(Time now, EngineOutput& out) {
  if (up_) return;
  up_ = true;
  for (auto& p : peers_) {
    if (p->persistent_keepalive != 0) SendKeepalive(*p, now, out);
  }
}

void Engine::Down() {
  up_ = false;
  for (auto& p : peers_) {
    ZeroKeys(*p);
    stats_.dropped_no_session += p->staged.Clear();
  }
}

// ---- indices and key lifetime ----

uint32_t Engine::NewIndex(Peer* p, Keypair* kp) {
  for (;;) {
    const uint32_t i = opts_.random();
    if (indices_.try_emplace(i, IndexEntry{p, kp}).second) {
      admitted_changes_.fetch_add(1, std::memory_order_relaxed);
      return i;
    }
  }
}

Engine::Admitted Engine::AdmittedNow() const {
  Admitted a;
  a.indices.reserve(indices_.size());
  for (const auto& [index, entry] : indices_) a.indices.push_back(index);
  for (const auto& p : peers_) {
    if (p->endpoint) a.endpoints.push_back(*p->endpoint);
  }
  return a;
}

void Engine::Forget(const Keypair& kp) { indices_.erase(kp.local_index); }

void Engine::ClearHandshake(Peer& p) {
  if (p.hs.stage != HandshakeStage::None) {
    auto it = indices_.find(p.hs.local_index);
    if (it != indices_.end() && it->second.keypair == nullptr) indices_.erase(it);
  }
  p.hs.Clear();
}

void Engine::ZeroKeys(Peer& p) {
  p.keypairs.Clear(Forgetting());
  ClearHandshake(p);
  p.zero_keys_at.reset();
  p.retransmit_handshake_at.reset();
  p.send_keepalive_at.reset();
  p.new_handshake_at.reset();
}

}  // namespace copse::wireguard
