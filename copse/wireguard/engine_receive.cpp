// The engine's receive path, under the caller's lock (interface.cpp):
//   OnDatagram: the message type picks the handler.
//   Handshake messages: mac1, and under load mac2, else a cookie reply
//     (AdmitHandshake, UnderLoad); then the initiation or response is
//     consumed and a session installed; a cookie reply is stored.
//   Data messages: the index names the session, the replay window is checked
//     (OnData); the AEAD runs now or, under deferred crypto, outside the
//     lock (RunOpen); FinishOpen then accepts the counter, confirms the
//     session, roams the endpoint, rekeys an ageing session as initiator and
//     delivers the packet if its source is the peer's own.
#include <cstring>

#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {

bool Engine::UnderLoad(Time now) {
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
  const uint32_t word = Load32(d);
  const std::size_t n = pkt->size();
  if (word == uint32_t(MessageType::Data) && n >= data::kMinSize) {
    OnData(std::move(pkt), from, now, out);
    return;
  }
  if (!out.open.empty()) {
    // Data messages before this one in the batch take effect first, as
    // they would have one by one (this one may rotate their sessions).
    for (auto& job : out.open) RunOpen(job);
    FinishOpen(now, out);
  }
  if (word == uint32_t(MessageType::Initiation) && n == initiation::kSize) {
    OnInitiation(pkt, from, now, out);
  } else if (word == uint32_t(MessageType::Response) && n == response::kSize) {
    OnResponse(pkt, from, now, out);
  } else if (word == uint32_t(MessageType::CookieReply) && n == cookie_reply::kSize) {
    OnCookieReply(pkt, now);
  } else {
    ++stats_.dropped_inbound;
  }
}

bool Engine::AdmitHandshake(std::span<const uint8_t> msg, std::size_t sender_at, const AddrPort& from,
                             Time now, EngineOutput& out) {
  if (!self_.has_key || !checker_.CheckMac1(msg)) {
    ++stats_.dropped_inbound;
    return false;
  }
  if (UnderLoad(now) && !checker_.CheckMac2(msg, from, now)) {
    Packet reply = NewPacket();
    reply->resize(cookie_reply::kSize);
    checker_.CreateReply(msg, Load32(msg.data() + sender_at), from, now, reply->data());
    ++stats_.cookie_replies_sent;
    out.send.push_back({std::move(reply), from});
    return false;
  }
  return true;
}

void Engine::OnInitiation(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  if (!AdmitHandshake(msg, initiation::kSender, from, now, out)) return;
  auto consumed = ConsumeInitiation(self_, msg.data(), [this](const Key& k) -> const PeerKeys* {
    Peer* p = PeerByKey(k);
    return p ? &p->keys : nullptr;
  });
  if (!consumed) {
    ++stats_.dropped_inbound;
    return;
  }
  Peer* p = PeerByKey(consumed->remote_static);
  // Replayed or old initiations, and floods of fresh ones, change nothing.
  if (std::memcmp(consumed->timestamp.data(), p->latest_timestamp.data(), 12) <= 0 ||
      (p->last_initiation_consumed && now - *p->last_initiation_consumed < kInitiationMinInterval)) {
    ++stats_.dropped_inbound;
    return;
  }
  p->latest_timestamp = consumed->timestamp;
  p->last_initiation_consumed = now;

  ClearHandshake(*p);
  p->hs = consumed->st;
  Packet reply = NewPacket();
  reply->resize(response::kSize);
  const uint32_t index = NewIndex(p, nullptr);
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
  p->keypairs.InstallResponded(std::move(kp), Forgetting());

  SetEndpoint(*p, from);
  p->rx_bytes += pkt->size();
  p->tx_bytes += reply->size();
  out.send.push_back({std::move(reply), from});
  SessionDerived(*p, now);
  PacketReceived(*p, now);
  PacketSent(*p, now, false);
}

void Engine::OnResponse(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  if (!AdmitHandshake(msg, response::kSender, from, now, out)) return;
  auto it = indices_.find(Load32(msg.data() + response::kReceiver));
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
  p.keypairs.InstallInitiated(std::move(kp), Forgetting());

  SetEndpoint(p, from);
  p.rx_bytes += pkt->size();
  p.retransmit_handshake_at.reset();
  p.handshake_attempts = 0;
  p.last_handshake = opts_.wall_clock();
  ++stats_.handshakes_completed;
  SessionDerived(p, now);
  PacketReceived(p, now);
  // The responder may only use the session once it hears from us.
  if (p.staged.empty()) p.staged.Push(NewPacket());
  SendStaged(p, now, out);
}

void Engine::OnCookieReply(Packet& pkt, Time now) {
  const auto msg = std::span<const uint8_t>(pkt->data(), pkt->size());
  auto it = indices_.find(Load32(msg.data() + cookie_reply::kReceiver));
  if (it == indices_.end() || !it->second.peer->cookies.ConsumeReply(msg, now)) {
    ++stats_.dropped_inbound;
  }
}

void RunOpen(OpenJob& job) {
  job.opened = DataOpen(job.key.k, job.counter, job.pkt->data() + data::kHeader, job.pkt->size() - data::kHeader);
}

void Engine::OnData(Packet pkt, const AddrPort& from, Time now, EngineOutput& out) {
  const uint8_t* d = pkt->data();
  const uint32_t index = Load32(d + data::kReceiver);
  auto it = indices_.find(index);
  if (it == indices_.end() || it->second.keypair == nullptr) {
    ++stats_.dropped_inbound;
    return;
  }
  Keypair& kp = *it->second.keypair;
  const uint64_t counter = Load64(d + data::kCounter);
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
    FinishData(job, now, out);
    out.open.pop_back();
  }
}

void Engine::FinishOpen(Time now, EngineOutput& out) {
  // FinishData may seal and queue datagrams, never more open jobs.
  for (auto& job : out.open) FinishData(job, now, out);
  out.open.clear();
}

void Engine::FinishData(OpenJob& job, Time now, EngineOutput& out) {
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
  SetEndpoint(p, job.from);  // roaming: the latest authenticated source wins
  if (p.keypairs.Confirm(kp, Forgetting())) {
    // The initiator confirmed the session: it is current now.
    p.retransmit_handshake_at.reset();
    p.handshake_attempts = 0;
    p.last_handshake = opts_.wall_clock();
    ++stats_.handshakes_completed;
    SendStaged(p, now, out);
  }
  PacketReceived(p, now);

  const std::size_t plain = sealed - kAeadTag;
  // Keep the key fresh on the receiving side too, before it expires.
  if (p.keypairs.current() == &kp && kp.initiator &&
      now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
      p.hs.stage == HandshakeStage::None) {
    SendInitiation(p, now, false, out);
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
