#include "copse/wireguard/engine.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

bool usable_for_send(const Keypair* kp, Time now) {
  return kp != nullptr && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

}  // namespace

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
  for (auto& p : peers_) zero_keys(*p);
}

// ---- configuration ----

Result<void> Engine::Set(std::string_view text, Time now, EngineOutput& out) {
  auto c = ParseSet(text);
  if (!c) return Fail(c.error());
  Apply(*c, now, out);
  return {};
}

Peer* Engine::peer_by_key(const Key& pub) {
  for (auto& p : peers_) {
    if (ConstantTimeEqual(p->keys.remote_pub, pub)) return p.get();
  }
  return nullptr;
}

const Peer* Engine::FindPeer(const Key& pub) const { return const_cast<Engine*>(this)->peer_by_key(pub); }

void Engine::remove_peer(Peer* p) {
  zero_keys(*p);
  routes_.RemoveOwner(p);
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [p](const auto& q) { return q.get() == p; }),
               peers_.end());
}

void Engine::set_private_key(const Key& k) {
  if (IsZero(k)) {
    self_.Clear();
  } else {
    self_.Set(k);
    // A peer with our own public key would be a loop; the reference behaviour drops it.
    if (Peer* same = peer_by_key(self_.pub)) remove_peer(same);
  }
  checker_.SetKeys(self_.mac1_key, self_.cookie_key);
  for (auto& p : peers_) {
    // Sessions built on the old key are void.
    zero_keys(*p);
    p->keys.Recompute(self_);
  }
}

void Engine::Apply(const ConfigChange& c, Time now, EngineOutput& out) {
  if (c.private_key) set_private_key(*c.private_key);
  if (c.listen_port) listen_port_ = *c.listen_port;
  if (c.fwmark) fwmark_ = *c.fwmark;
  if (c.replace_peers) {
    while (!peers_.empty()) remove_peer(peers_.back().get());
  }
  for (const PeerChange& pc : c.peers) {
    Peer* p = peer_by_key(pc.public_key);
    if (pc.remove) {
      if (p != nullptr) remove_peer(p);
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
    if (pc.endpoint) p->endpoint = *pc.endpoint;
    if (pc.replace_allowed_ips) routes_.RemoveOwner(p);
    for (const Prefix& pre : pc.allowed_ips) routes_.Insert(pre, p);
    if (pc.persistent_keepalive) {
      const bool was_off = p->persistent_keepalive == 0;
      p->persistent_keepalive = *pc.persistent_keepalive;
      if (p->persistent_keepalive == 0) {
        p->persistent_keepalive_at.reset();
      } else if (was_off && up_) {
        // The side without an inbound port starts the tunnel: at once.
        send_keepalive(*p, now, out);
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
    if (p->persistent_keepalive != 0) send_keepalive(*p, now, out);
  }
}

void Engine::Down() {
  up_ = false;
  for (auto& p : peers_) {
    zero_keys(*p);
    stats_.dropped_no_session += p->staged.Clear();
  }
}

// ---- indices and key lifetime ----

uint32_t Engine::new_index(Peer* p, Keypair* kp) {
  for (;;) {
    const uint32_t i = opts_.random();
    if (indices_.try_emplace(i, IndexEntry{p, kp}).second) return i;
  }
}

void Engine::forget(const Keypair& kp) { indices_.erase(kp.local_index); }

void Engine::clear_handshake(Peer& p) {
  if (p.hs.stage != HandshakeStage::None) {
    auto it = indices_.find(p.hs.local_index);
    if (it != indices_.end() && it->second.keypair == nullptr) indices_.erase(it);
  }
  p.hs.Clear();
}

void Engine::zero_keys(Peer& p) {
  p.keypairs.Clear(forgetting());
  clear_handshake(p);
  p.zero_keys_at.reset();
  p.retransmit_handshake_at.reset();
  p.send_keepalive_at.reset();
  p.new_handshake_at.reset();
}

// ---- sending ----

void Engine::send_initiation(Peer& p, Time now, bool retry, EngineOutput& out) {
  if (!up_ || !p.endpoint || !self_.has_key || !p.keys.dh_ok) return;
  if (!retry) {
    // One initiation per rekey timeout; the retransmit timer covers the rest.
    if (p.last_initiation_sent && now - *p.last_initiation_sent < kRekeyTimeout) return;
    p.handshake_attempts = 0;
  }
  clear_handshake(p);
  Packet pkt = NewPacket();
  pkt->resize(initiation::kSize);
  const uint32_t index = new_index(&p, nullptr);
  if (!CreateInitiation(self_, p.keys, p.hs, index, Timestamp(opts_.wall_clock()), pkt->data())) {
    indices_.erase(index);
    p.hs.Clear();
    return;
  }
  p.cookies.AddMacs(pkt->bytes(), now);
  p.last_initiation_sent = now;
  p.tx_bytes += pkt->size();
  out.send.push_back({std::move(pkt), *p.endpoint});
  p.retransmit_handshake_at = jittered(now + kRekeyTimeout);
  packet_sent(p, now, false);
}

void Engine::send_keepalive(Peer& p, Time now, EngineOutput& out) {
  if (!up_) return;
  if (p.staged.empty()) p.staged.Push(NewPacket());
  send_staged(p, now, out);
}

void Engine::send_staged(Peer& p, Time now, EngineOutput& out) {
  if (p.staged.empty()) return;
  Keypair* kp = p.keypairs.current();
  if (!usable_for_send(kp, now)) {
    send_initiation(p, now, false, out);
    return;
  }
  while (!p.staged.empty()) {
    if (!usable_for_send(kp, now)) {
      send_initiation(p, now, false, out);
      return;
    }
    encrypt_and_send(p, *kp, p.staged.Pop(), now, out);
  }
  // Keep the key fresh: the initiator rekeys on age, either side on count.
  if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || kp->send_counter >= kRekeyAfterMessages) {
    send_initiation(p, now, false, out);
  }
}

void Engine::encrypt_and_send(Peer& p, Keypair& kp, Packet pkt, Time now, EngineOutput& out) {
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
  packet_sent(p, now, len != 0);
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
  send_staged(*p, now, out);
}

// ---- receiving ----

bool Engine::under_load(Time now) {
  if (now - load_window_start_ >= 1s) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > opts_.under_load_per_second) under_load_until_ = now + 1s;
  return under_load_until_ && now < *under_load_until_;
}

void Engine::OnDatagram(Packet pkt, const AddrPort& from, Time now, EngineOutput& out) {
  if (!up_ || !pkt || pkt->size() < 4) {
    ++stats_.dropped_inbound;
    return;
  }
  const uint8_t* d = pkt->data();
  const uint32_t word = load32(d);
  const std::size_t n = pkt->size();
  if (word == uint32_t(MessageType::Data) && n >= data::kMinSize) {
    on_data(std::move(pkt), from, now, out);
    return;
  }
  if (!out.open.empty()) {
    // Data messages before this one in the batch take effect first, as
    // they would have one by one (this one may rotate their sessions).
    for (auto& job : out.open) RunOpen(job);
    FinishOpen(now, out);
  }
  if (word == uint32_t(MessageType::Initiation) && n == initiation::kSize) {
    on_initiation(pkt, from, now, out);
  } else if (word == uint32_t(MessageType::Response) && n == response::kSize) {
    on_response(pkt, from, now, out);
  } else if (word == uint32_t(MessageType::CookieReply) && n == cookie_reply::kSize) {
    on_cookie_reply(pkt, now);
  } else {
    ++stats_.dropped_inbound;
  }
}

bool Engine::admit_handshake(std::span<const uint8_t> msg, std::size_t sender_at, const AddrPort& from,
                             Time now, EngineOutput& out) {
  if (!self_.has_key || !checker_.CheckMac1(msg)) {
    ++stats_.dropped_inbound;
    return false;
  }
  if (under_load(now) && !checker_.CheckMac2(msg, from, now)) {
    Packet reply = NewPacket();
    reply->resize(cookie_reply::kSize);
    checker_.CreateReply(msg, load32(msg.data() + sender_at), from, now, reply->data());
    ++stats_.cookie_replies_sent;
    out.send.push_back({std::move(reply), from});
    return false;
  }
  return true;
}

void Engine::on_initiation(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  if (!admit_handshake(msg, initiation::kSender, from, now, out)) return;
  auto consumed = ConsumeInitiation(self_, msg.data(), [this](const Key& k) -> const PeerKeys* {
    Peer* p = peer_by_key(k);
    return p ? &p->keys : nullptr;
  });
  if (!consumed) {
    ++stats_.dropped_inbound;
    return;
  }
  Peer* p = peer_by_key(consumed->remote_static);
  // Replayed or old initiations, and floods of fresh ones, change nothing.
  if (std::memcmp(consumed->timestamp.data(), p->latest_timestamp.data(), 12) <= 0 ||
      (p->last_initiation_consumed && now - *p->last_initiation_consumed < kInitiationMinInterval)) {
    ++stats_.dropped_inbound;
    return;
  }
  p->latest_timestamp = consumed->timestamp;
  p->last_initiation_consumed = now;

  clear_handshake(*p);
  p->hs = consumed->st;
  Packet reply = NewPacket();
  reply->resize(response::kSize);
  const uint32_t index = new_index(p, nullptr);
  if (!CreateResponse(p->keys, p->hs, index, reply->data())) {
    indices_.erase(index);
    p->hs.Clear();
    return;
  }
  p->cookies.AddMacs(reply->bytes(), now);

  auto kp = std::make_unique<Keypair>();
  SessionKeys keys = DeriveSessionKeys(p->hs, false);
  kp->id = ++keypair_serial_;
  kp->send.SetKey(keys.send.k);
  kp->recv.SetKey(keys.recv.k);
  kp->local_index = index;
  kp->remote_index = p->hs.remote_index;
  kp->created = now;
  kp->initiator = false;
  p->hs.Clear();
  // The handshake's index now names the session.
  indices_[index] = IndexEntry{p, kp.get()};
  p->keypairs.InstallResponded(std::move(kp), forgetting());

  p->endpoint = from;
  p->rx_bytes += pkt->size();
  p->tx_bytes += reply->size();
  out.send.push_back({std::move(reply), from});
  session_derived(*p, now);
  packet_received(*p, now);
  packet_sent(*p, now, false);
}

void Engine::on_response(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  if (!admit_handshake(msg, response::kSender, from, now, out)) return;
  auto it = indices_.find(load32(msg.data() + response::kReceiver));
  if (it == indices_.end() || it->second.keypair != nullptr) {
    ++stats_.dropped_inbound;
    return;
  }
  Peer& p = *it->second.peer;
  if (p.hs.stage != HandshakeStage::InitiationCreated || !ConsumeResponse(self_, p.keys, p.hs, msg.data())) {
    ++stats_.dropped_inbound;
    return;
  }
  auto kp = std::make_unique<Keypair>();
  const uint32_t index = p.hs.local_index;
  SessionKeys keys = DeriveSessionKeys(p.hs, true);
  kp->id = ++keypair_serial_;
  kp->send.SetKey(keys.send.k);
  kp->recv.SetKey(keys.recv.k);
  kp->local_index = index;
  kp->remote_index = p.hs.remote_index;
  kp->created = now;
  kp->initiator = true;
  p.hs.Clear();
  it->second.keypair = kp.get();
  p.keypairs.InstallInitiated(std::move(kp), forgetting());

  p.endpoint = from;
  p.rx_bytes += pkt->size();
  p.retransmit_handshake_at.reset();
  p.handshake_attempts = 0;
  p.last_handshake = opts_.wall_clock();
  ++stats_.handshakes_completed;
  session_derived(p, now);
  packet_received(p, now);
  // The responder may only use the session once it hears from us.
  if (p.staged.empty()) p.staged.Push(NewPacket());
  send_staged(p, now, out);
}

void Engine::on_cookie_reply(Packet& pkt, Time now) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  auto it = indices_.find(load32(msg.data() + cookie_reply::kReceiver));
  if (it == indices_.end() || !it->second.peer->cookies.ConsumeReply(msg, now)) {
    ++stats_.dropped_inbound;
  }
}

void RunOpen(OpenJob& job) {
  job.opened = DataOpen(job.key.k, job.counter, job.pkt->data() + data::kHeader, job.pkt->size() - data::kHeader);
}

void Engine::on_data(Packet pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const uint8_t* d = pkt->data();
  const uint32_t index = load32(d + data::kReceiver);
  auto it = indices_.find(index);
  if (it == indices_.end() || it->second.keypair == nullptr) {
    ++stats_.dropped_inbound;
    return;
  }
  Keypair& kp = *it->second.keypair;
  const uint64_t counter = load64(d + data::kCounter);
  if (now - kp.created >= kRejectAfterTime || !kp.replay.Check(counter)) {
    ++stats_.dropped_inbound;
    return;
  }
  OpenJob& job = out.open.emplace_back();
  job.pkt = std::move(pkt);
  job.from = from;
  job.key.k = kp.recv.key();
  job.counter = counter;
  job.index = index;
  job.keypair_id = kp.id;
  if (!opts_.defer_data_crypto) {
    RunOpen(job);
    finish_data(job, now, out);
    out.open.pop_back();
  }
}

void Engine::FinishOpen(Time now, EngineOutput& out) {
  // finish_data may seal and queue datagrams, never more open jobs.
  for (auto& job : out.open) finish_data(job, now, out);
  out.open.clear();
}

void Engine::finish_data(OpenJob& job, Time now, EngineOutput& out) {
  // The session may have ended while the job ran: its index is gone or
  // names a newer one.
  auto it = indices_.find(job.index);
  if (!job.opened || it == indices_.end() || it->second.keypair == nullptr ||
      it->second.keypair->id != job.keypair_id || !it->second.keypair->replay.Accept(job.counter)) {
    ++stats_.dropped_inbound;
    return;
  }
  Peer& p = *it->second.peer;
  Keypair& kp = *it->second.keypair;
  Packet& pkt = job.pkt;
  const std::size_t sealed = pkt->size() - data::kHeader;
  p.rx_bytes += pkt->size();
  p.endpoint = job.from;  // roaming: the latest authenticated source wins
  if (p.keypairs.Confirm(kp, forgetting())) {
    // The initiator confirmed the session: it is current now.
    p.retransmit_handshake_at.reset();
    p.handshake_attempts = 0;
    p.last_handshake = opts_.wall_clock();
    ++stats_.handshakes_completed;
    send_staged(p, now, out);
  }
  packet_received(p, now);

  const std::size_t plain = sealed - kAeadTag;
  // Keep the key fresh on the receiving side too, before it expires.
  if (p.keypairs.current() == &kp && kp.initiator &&
      now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
      p.hs.stage == HandshakeStage::None) {
    send_initiation(p, now, false, out);
  }
  if (plain == 0) return;  // a keepalive
  if (!p.send_keepalive_at) p.send_keepalive_at = now + kKeepaliveTimeout;

  pkt->pull_front(data::kHeader);
  pkt->resize(plain);
  const uint8_t* ip = pkt->data();
  Peer* owner = nullptr;
  std::size_t total = 0;
  if (plain >= 20 && (ip[0] >> 4) == 4) {
    total = std::size_t(ip[2]) << 8 | ip[3];
    owner = routes_.Lookup4(ip + 12);
    if (total < 20) total = 0;
  } else if (plain >= 40 && (ip[0] >> 4) == 6) {
    total = 40 + (std::size_t(ip[4]) << 8 | ip[5]);
    owner = routes_.Lookup6(ip + 8);
  }
  // The source must be one the sending peer owns.
  if (owner != &p || total == 0 || total > plain) {
    ++stats_.dropped_inbound;
    return;
  }
  pkt->resize(total);
  out.deliver.push_back(std::move(pkt));
}

}  // namespace copse::wireguard
