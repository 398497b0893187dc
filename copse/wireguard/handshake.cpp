#include "copse/wireguard/handshake.hpp"

#include <cstring>

#include "copse/base/text.hpp"
#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

std::span<const uint8_t> Bytes(const uint8_t* p, std::size_t n) { return {p, n}; }

void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash(h, data); }

struct Chain {
  Key initial;
  Key hash_prefix;  // HASH(HASH(construction) || identifier)
  Chain() {
    initial = Hash(AsBytes(kConstruction));
    hash_prefix = Hash(initial, AsBytes(kIdentifier));
  }
};
const Chain& chain() {
  static const Chain c;
  return c;
}

}  // namespace

void Identity::Set(const Key& private_key) {
  priv.k = private_key;
  pub = PublicFromPrivate(private_key);
  mac1_key = Hash(AsBytes(kLabelMac1), pub);
  cookie_key = Hash(AsBytes(kLabelCookie), pub);
  init_chain = chain().initial;
  init_hash = Hash(chain().hash_prefix, pub);
  has_key = true;
}

void Identity::Clear() {
  priv.Wipe();
  pub = {};
  has_key = false;
}

void PeerKeys::Set(const Key& remote) {
  remote_pub = remote;
  mac1_key = Hash(AsBytes(kLabelMac1), remote);
  cookie_key = Hash(AsBytes(kLabelCookie), remote);
  init_hash = Hash(chain().hash_prefix, remote);
}

void PeerKeys::Recompute(const Identity& self) {
  dh_ok = self.has_key && Dh(self.priv.k, remote_pub, static_dh.k);
  if (!dh_ok) static_dh.Wipe();
}

void HandshakeState::Clear() {
  stage = HandshakeStage::None;
  chain.Wipe();
  Wipe(hash);
  ephemeral.Wipe();
  remote_ephemeral = {};
  local_index = remote_index = 0;
}

bool CreateInitiation(const Identity& self, const PeerKeys& peer, HandshakeState& st, uint32_t local_index,
                      const Tai64n& timestamp, uint8_t* out) {
  using namespace initiation;
  if (!self.has_key || !peer.dh_ok) return false;
  std::memset(out, 0, kSize);
  StoreType(out, MessageType::Initiation);
  Store32(out + kSender, local_index);

  st.Clear();
  st.chain.k = chain().initial;
  st.hash = peer.init_hash;
  GeneratePrivate(st.ephemeral.k);
  const Key eph_pub = PublicFromPrivate(st.ephemeral.k);
  std::memcpy(out + kEphemeral, eph_pub.data(), 32);
  Kdf(st.chain.k, eph_pub, &st.chain.k);
  MixHash(st.hash, eph_pub);

  SecretKey dh, key;
  if (!Dh(st.ephemeral.k, peer.remote_pub, dh.k)) return false;
  Kdf(st.chain.k, dh.k, &st.chain.k, &key.k);
  AeadSeal(key.k, 0, self.pub, st.hash, out + kStatic);
  MixHash(st.hash, Bytes(out + kStatic, 32 + kAeadTag));

  Kdf(st.chain.k, peer.static_dh.k, &st.chain.k, &key.k);
  AeadSeal(key.k, 0, timestamp, st.hash, out + kTimestamp);
  MixHash(st.hash, Bytes(out + kTimestamp, 12 + kAeadTag));

  st.local_index = local_index;
  st.stage = HandshakeStage::InitiationCreated;
  return true;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self, const uint8_t* msg,
                                                    const std::function<const PeerKeys*(const Key&)>& find_peer) {
  using namespace initiation;
  if (!self.has_key) return std::nullopt;
  ConsumedInitiation c;
  HandshakeState& st = c.st;
  st.chain.k = self.init_chain;
  st.hash = self.init_hash;
  std::memcpy(st.remote_ephemeral.data(), msg + kEphemeral, 32);
  Kdf(st.chain.k, st.remote_ephemeral, &st.chain.k);
  MixHash(st.hash, st.remote_ephemeral);

  SecretKey dh, key;
  if (!Dh(self.priv.k, st.remote_ephemeral, dh.k)) return std::nullopt;
  Kdf(st.chain.k, dh.k, &st.chain.k, &key.k);
  if (!AeadOpen(key.k, 0, Bytes(msg + kStatic, 32 + kAeadTag), st.hash, c.remote_static.data())) {
    return std::nullopt;
  }
  MixHash(st.hash, Bytes(msg + kStatic, 32 + kAeadTag));

  const PeerKeys* peer = find_peer(c.remote_static);
  if (peer == nullptr || !peer->dh_ok) return std::nullopt;
  Kdf(st.chain.k, peer->static_dh.k, &st.chain.k, &key.k);
  if (!AeadOpen(key.k, 0, Bytes(msg + kTimestamp, 12 + kAeadTag), st.hash, c.timestamp.data())) {
    return std::nullopt;
  }
  MixHash(st.hash, Bytes(msg + kTimestamp, 12 + kAeadTag));
  st.remote_index = Load32(msg + kSender);
  st.stage = HandshakeStage::InitiationConsumed;
  return c;
}

bool CreateResponse(const PeerKeys& peer, HandshakeState& st, uint32_t local_index, uint8_t* out) {
  using namespace response;
  if (st.stage != HandshakeStage::InitiationConsumed) return false;
  std::memset(out, 0, kSize);
  StoreType(out, MessageType::Response);
  Store32(out + kSender, local_index);
  Store32(out + kReceiver, st.remote_index);

  GeneratePrivate(st.ephemeral.k);
  const Key eph_pub = PublicFromPrivate(st.ephemeral.k);
  std::memcpy(out + kEphemeral, eph_pub.data(), 32);
  Kdf(st.chain.k, eph_pub, &st.chain.k);
  MixHash(st.hash, eph_pub);

  SecretKey dh;
  if (!Dh(st.ephemeral.k, st.remote_ephemeral, dh.k)) return false;
  Kdf(st.chain.k, dh.k, &st.chain.k);
  if (!Dh(st.ephemeral.k, peer.remote_pub, dh.k)) return false;
  Kdf(st.chain.k, dh.k, &st.chain.k);

  Key tau;
  SecretKey key;
  Kdf(st.chain.k, peer.psk.k, &st.chain.k, &tau, &key.k);
  MixHash(st.hash, tau);
  Wipe(tau);
  AeadSeal(key.k, 0, {}, st.hash, out + kEmpty);
  MixHash(st.hash, Bytes(out + kEmpty, kAeadTag));

  st.local_index = local_index;
  st.stage = HandshakeStage::ResponseCreated;
  return true;
}

bool ConsumeResponse(const Identity& self, const PeerKeys& peer, HandshakeState& st, const uint8_t* msg) {
  using namespace response;
  if (st.stage != HandshakeStage::InitiationCreated) return false;
  SecretKey ck;
  ck.k = st.chain.k;
  Key h = st.hash;
  Key remote_eph;
  std::memcpy(remote_eph.data(), msg + kEphemeral, 32);
  Kdf(ck.k, remote_eph, &ck.k);
  MixHash(h, remote_eph);

  SecretKey dh;
  if (!Dh(st.ephemeral.k, remote_eph, dh.k)) return false;
  Kdf(ck.k, dh.k, &ck.k);
  if (!Dh(self.priv.k, remote_eph, dh.k)) return false;
  Kdf(ck.k, dh.k, &ck.k);

  Key tau;
  SecretKey key;
  Kdf(ck.k, peer.psk.k, &ck.k, &tau, &key.k);
  MixHash(h, tau);
  Wipe(tau);
  uint8_t empty[1];
  if (!AeadOpen(key.k, 0, Bytes(msg + kEmpty, kAeadTag), h, empty)) return false;
  MixHash(h, Bytes(msg + kEmpty, kAeadTag));

  st.chain.k = ck.k;
  st.hash = h;
  st.remote_ephemeral = remote_eph;
  st.remote_index = Load32(msg + kSender);
  st.stage = HandshakeStage::ResponseConsumed;
  return true;
}

SessionKeys DeriveSessionKeys(HandshakeState& st, bool initiator) {
  SessionKeys keys;
  Key first, second;
  Kdf(st.chain.k, {}, &first, &second);
  if (initiator) {
    keys.send.k = first;
    keys.recv.k = second;
  } else {
    keys.send.k = second;
    keys.recv.k = first;
  }
  Wipe(first);
  Wipe(second);
  const uint32_t local = st.local_index, remote = st.remote_index;
  st.Clear();
  st.local_index = local;
  st.remote_index = remote;
  return keys;
}

}  // namespace copse::wireguard
