// The Noise_IKpsk2 handshake of the protocol: message construction and
// consumption for both roles, and the derivation of the session keys.
// Pure functions over the state below; the engine decides when to call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "copse/wireguard/crypto.hpp"

namespace copse::wireguard {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

// This device's static key and what is derived from it alone.
struct Identity {
  SecretKey priv;
  Key pub{};
  Key mac1_key{};    // HASH(label_mac1 || pub): checks mac1 of messages to us
  Key cookie_key{};  // HASH(label_cookie || pub): seals our cookie replies
  Key init_chain{};  // HASH(construction)
  Key init_hash{};   // HASH(HASH(construction) || identifier || pub)
  bool has_key = false;
  void Set(const Key& private_key);
  void Clear();
};

// What is fixed per remote peer.
struct PeerKeys {
  Key remote_pub{};
  SecretKey psk;          // all zero when none
  SecretKey static_dh;    // DH(our private, remote public); zero when either is missing
  Key mac1_key{};         // HASH(label_mac1 || remote_pub)
  Key cookie_key{};       // HASH(label_cookie || remote_pub)
  Key init_hash{};        // HASH(HASH(construction) || identifier || remote_pub)
  bool dh_ok = false;
  void Set(const Key& remote);
  void Recompute(const Identity& self);
};

enum class HandshakeStage { None, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct HandshakeState {
  HandshakeStage stage = HandshakeStage::None;
  SecretKey chain;
  Key hash{};
  SecretKey ephemeral;  // our ephemeral private key
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  void Clear();
};

// Writes an initiation (mac fields zero) into out[0, 148).
bool CreateInitiation(const Identity& self, const PeerKeys& peer, HandshakeState& st, uint32_t local_index,
                      const Tai64n& timestamp, uint8_t* out);

struct ConsumedInitiation {
  HandshakeState st;
  Key remote_static{};
  Tai64n timestamp{};
};
// Opens an initiation addressed to us (macs already checked). find_peer
// returns the peer keys for a decrypted static key, or null when unknown.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self, const uint8_t* msg,
                                                    const std::function<const PeerKeys*(const Key&)>& find_peer);

// Writes a response (mac fields zero) into out[0, 92); st was consumed.
bool CreateResponse(const PeerKeys& peer, HandshakeState& st, uint32_t local_index, uint8_t* out);
// Opens a response to our initiation; st stays unchanged on failure.
bool ConsumeResponse(const Identity& self, const PeerKeys& peer, HandshakeState& st, const uint8_t* msg);

struct SessionKeys {
  SecretKey send;
  SecretKey recv;
};
// After ResponseCreated or ResponseConsumed; wipes the handshake state.
SessionKeys DeriveSessionKeys(HandshakeState& st, bool initiator);

}  // namespace copse::wireguard
