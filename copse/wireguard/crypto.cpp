// The constructions the protocol builds on its primitives (HMAC, the KDF
// chain, a clamped private key) and its timestamps: the same on every
// platform. The primitives are the platform's file's (crypto_linux.cpp).
#include "copse/wireguard/crypto.hpp"

#include <cstring>

namespace copse::wireguard {

SecretKey::~SecretKey() { Wipe(); }
void SecretKey::Wipe() { wireguard::Wipe(k); }

Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  constexpr size_t kBlock = 64;
  uint8_t pad[kBlock] = {};
  Key hashed_key;
  if (key.size() > kBlock) {
    hashed_key = Hash(key);
    key = hashed_key;
  }
  std::memcpy(pad, key.data(), key.size());
  for (auto& c : pad) c ^= 0x36;
  Key inner = Hash(pad, input);
  for (auto& c : pad) c ^= 0x36 ^ 0x5c;
  Key out = Hash(pad, inner);
  Wipe(pad);
  Wipe(inner);
  Wipe(hashed_key);
  return out;
}

void Kdf(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  Key t0 = Hmac(key, input);
  uint8_t buf[33];
  buf[0] = 1;
  Key a = Hmac(t0, std::span<const uint8_t>(buf, 1));
  Key b, c;
  if (t2 != nullptr) {
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    b = Hmac(t0, std::span<const uint8_t>(buf, 33));
  }
  if (t3 != nullptr) {
    std::memcpy(buf, b.data(), 32);
    buf[32] = 3;
    c = Hmac(t0, std::span<const uint8_t>(buf, 33));
  }
  *t1 = a;
  if (t2 != nullptr) *t2 = b;
  if (t3 != nullptr) *t3 = c;
  Wipe(t0);
  Wipe(a);
  Wipe(b);
  Wipe(c);
  Wipe(buf);
}

void GeneratePrivate(Key& priv) {
  RandomBytes(priv);
  // Clamped as X25519 does internally; stored clamped like other implementations.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
}

Tai64n Timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  uint64_t nanos = static_cast<uint64_t>(duration_cast<nanoseconds>(since - secs).count());
  nanos &= ~uint64_t{(1u << 24) - 1};
  const uint64_t label = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace copse::wireguard
