#include "copse/wg/keys.hpp"

#include <array>

#include <sodium.h>

namespace copse::wg {
namespace {

using Key = std::array<unsigned char, 32>;

bool Decode(std::string_view text, Key& out) {
  // 32 bytes are exactly 44 characters with one "="; the original variant
  // insists on the padding, so unpadded text is refused.
  if (text.size() != 44) return false;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == out.size() && end == text.data() + text.size();
}

std::string Encode(const Key& k) {
  char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf);
}

bool SodiumReady() {
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

}  // namespace

Result<std::string> GenerateKey() {
  if (!SodiumReady()) return Fail("generate WireGuard key: the random source is unavailable");
  Key k;
  randombytes_buf(k.data(), k.size());
  // Clamp as RFC 7748 decodes the scalar, so the stored key is the one in use.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return Encode(k);
}

Result<std::string> PublicKey(std::string_view private_key) {
  Key priv, pub;
  if (!Decode(private_key, priv)) return Fail("invalid WireGuard private key", ErrorKind::Invalid);
  // Only fails for low-order results, which a clamped scalar times the base point never gives.
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) {
    sodium_memzero(priv.data(), priv.size());
    return Fail("invalid WireGuard private key", ErrorKind::Invalid);
  }
  sodium_memzero(priv.data(), priv.size());
  return Encode(pub);
}

Result<std::string> toHex(std::string_view key) {
  Key k;
  if (!Decode(key, k)) return Fail("invalid WireGuard key", ErrorKind::Invalid);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < k.size(); i++) {
    out[2 * i] = kDigits[k[i] >> 4];
    out[2 * i + 1] = kDigits[k[i] & 15];
  }
  return out;
}

Result<std::string> FromHex(std::string_view hex) {
  Key k;
  size_t len = 0;
  const char* end = nullptr;
  if (hex.size() != 64 ||
      sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 || len != 32) {
    return Fail("invalid WireGuard key", ErrorKind::Invalid);
  }
  return Encode(k);
}

}  // namespace copse::wg
