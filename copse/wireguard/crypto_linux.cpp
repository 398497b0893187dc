// The protocol's primitives on Linux: BLAKE2s and the data path's
// ChaCha20-Poly1305 from OpenSSL, X25519, the handshake's AEADs, randomness
// and wiping from libsodium. The constructions built on them (HMAC, the KDF)
// and the timestamps are platform-neutral, in crypto.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "copse/wireguard/crypto.hpp"

namespace copse::wireguard {
namespace {

[[noreturn]] void Die(const char* what) {
  // The primitives are fixed by the protocol; a library without them cannot run it.
  fprintf(stderr, "wireguard: crypto library lacks %s\n", what);
  std::abort();
}

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_CIPHER* chacha = nullptr;
  Algorithms() {
    if (sodium_init() < 0) Die("libsodium");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (blake2s == nullptr) Die("BLAKE2S-256");
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (blake2s_mac == nullptr) Die("BLAKE2SMAC");
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (chacha == nullptr) Die("ChaCha20-Poly1305");
  }
};

const Algorithms& Algs() {
  static const Algorithms* a = new Algorithms;  // fetched once, kept for the process
  return *a;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};
struct MacCtx {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().blake2s_mac);
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

void NonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c) {
  thread_local MdCtx md;
  Key out;
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(md.ctx, Algs().blake2s, nullptr) != 1 || EVP_DigestUpdate(md.ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(md.ctx, b.data(), b.size()) != 1 || EVP_DigestUpdate(md.ctx, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(md.ctx, out.data(), &len) != 1 || len != out.size()) {
    Die("a working BLAKE2s");
  }
  return out;
}

Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  thread_local MacCtx mac;
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out;
  size_t len = 0;
  if (EVP_MAC_init(mac.ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(mac.ctx, input.data(), input.size()) != 1 ||
      EVP_MAC_final(mac.ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    Die("a working keyed BLAKE2s");
  }
  return out;
}

Key PublicFromPrivate(const Key& priv) {
  Algs();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

bool Dh(const Key& priv, const Key& pub, Key& out) {
  Algs();
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

void AeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
              uint8_t* out) {
  Algs();
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool AeadOpen(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
              uint8_t* out) {
  Algs();
  if (in.size() < kAeadTag) return false;
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in.data(), in.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void XAeadSeal(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> in, std::span<const uint8_t> ad,
               uint8_t* out) {
  Algs();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                             nonce, key.data());
}

bool XAeadOpen(const Key& key, const uint8_t nonce[24], std::span<const uint8_t> in, std::span<const uint8_t> ad,
               uint8_t* out) {
  Algs();
  if (in.size() < kAeadTag) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in.data(), in.size(), ad.data(),
                                                    ad.size(), nonce, key.data()) == 0;
}

namespace {

// Each thread's pair of contexts, made on its first data packet and freed
// (key schedule cleansed) when the thread ends.
class ThreadCiphers {
 public:
  ThreadCiphers() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (enc_ == nullptr || dec_ == nullptr || EVP_EncryptInit_ex2(enc_, Algs().chacha, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(dec_, Algs().chacha, nullptr, nullptr, nullptr) != 1) {
      Die("a working ChaCha20-Poly1305");
    }
  }
  ~ThreadCiphers() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  ThreadCiphers(const ThreadCiphers&) = delete;
  ThreadCiphers& operator=(const ThreadCiphers&) = delete;
  EVP_CIPHER_CTX* enc() { return enc_; }
  EVP_CIPHER_CTX* dec() { return dec_; }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

ThreadCiphers& ThisThreadCiphers() {
  thread_local ThreadCiphers c;
  return c;
}

}  // namespace

void DataSeal(const Key& key, uint64_t counter, uint8_t* buf, std::size_t len) {
  auto* ctx = ThisThreadCiphers().enc();
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  int outl = 0;
  // The older init call is measurably cheaper per packet than the _ex2 one.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx, buf, &outl, buf, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(ctx, buf + outl, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTag, buf + len) != 1) {
    Die("a working ChaCha20-Poly1305");
  }
}

bool DataOpen(const Key& key, uint64_t counter, uint8_t* buf, std::size_t len) {
  if (len < kAeadTag) return false;
  auto* ctx = ThisThreadCiphers().dec();
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  const std::size_t n = len - kAeadTag;
  int outl = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTag, buf + n) != 1 ||
      EVP_DecryptUpdate(ctx, buf, &outl, buf, static_cast<int>(n)) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, buf + outl, &outl) == 1;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(std::span<const uint8_t> a) { return sodium_is_zero(a.data(), a.size()) == 1; }

void RandomBytes(std::span<uint8_t> out) {
  Algs();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomU32() {
  Algs();
  return randombytes_random();
}

void Wipe(std::span<uint8_t> s) { sodium_memzero(s.data(), s.size()); }

}  // namespace copse::wireguard
