// The protocol's primitives: BLAKE2s hashing, keyed MACs, HMAC and the KDF
// chain, X25519, the two AEADs and TAI64N timestamps.
//
// The primitives are the platform's library's, in a file the build picks
// (crypto_linux.cpp: OpenSSL and libsodium); what is built on them is
// neutral (crypto.cpp). Plain functions, not an interface of virtual calls:
// a packet's seal or open costs what the library's call costs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace copse::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;

inline constexpr std::size_t kAeadTag = 16;

// Wipes on destruction: for private keys, chaining keys and session keys.
struct SecretKey {
  Key k{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  void Wipe();
  uint8_t* data() { return k.data(); }
  const uint8_t* data() const { return k.data(); }
};

// HASH(a || b || c), BLAKE2s-256.
Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {});
// MAC(key, input): keyed BLAKE2s with a 16-byte output; key of 16 or 32 bytes.
Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input);
// HMAC-BLAKE2s-256.
Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF_n(key, input) for n = 1, 2, 3; outputs beyond n are left untouched.
void Kdf(const Key& key, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// X25519. Dh fails (false) on an all-zero result (a low-order point).
void GeneratePrivate(Key& priv);
Key PublicFromPrivate(const Key& priv);
bool Dh(const Key& priv, const Key& pub, Key& out);

// ChaCha20-Poly1305 (IETF) with the protocol's nonce: 4 zero bytes then the
// counter little-endian. out may equal in; out has room for in + tag.
void AeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
              uint8_t* out);
// in includes the tag; writes in.size() - 16 bytes. False when forged.
bool AeadOpen(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
              uint8_t* out);
// XChaCha20-Poly1305 for cookie replies.
void XAeadSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> in,
               std::span<const uint8_t> ad, uint8_t* out);
bool XAeadOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> in,
               std::span<const uint8_t> ad, uint8_t* out);

// The data path's AEAD, keyed per call on cipher contexts of the calling
// thread: any thread may seal or open under any session's key at once, and
// a packet needs no allocation and no key schedule (ChaCha20 has none).
// In place: buf[0, len) becomes ciphertext, the tag goes to buf[len, len + 16).
void DataSeal(const Key& key, uint64_t counter, uint8_t* buf, std::size_t len);
// In place: buf[0, len) is ciphertext + tag; false when forged.
bool DataOpen(const Key& key, uint64_t counter, uint8_t* buf, std::size_t len);

// One direction's session key; it is wiped when the session ends.
class DataCipher {
 public:
  void SetKey(const Key& key) { key_.k = key; }
  const Key& key() const { return key_.k; }
  void Seal(uint64_t counter, uint8_t* buf, std::size_t len) { DataSeal(key_.k, counter, buf, len); }
  bool Open(uint64_t counter, uint8_t* buf, std::size_t len) { return DataOpen(key_.k, counter, buf, len); }

 private:
  SecretKey key_;
};

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool IsZero(std::span<const uint8_t> a);
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();
void Wipe(std::span<uint8_t> s);

// TAI64N of a wall-clock time, with the nanoseconds rounded down to a coarse
// step so the timestamp does not reveal fine timing.
Tai64n Timestamp(std::chrono::system_clock::time_point t);

}  // namespace copse::wireguard
