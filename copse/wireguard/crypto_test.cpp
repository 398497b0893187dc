// The primitives against known answers: the RFCs' vectors where they fit
// the protocol's forms, and otherwise answers of an independent
// implementation (Python's hashlib, hmac and cryptography). Every
// platform's crypto file must give these.
#include "copse/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copse/wireguard/uapi.hpp"

namespace copse::wireguard {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Key KeyOf(std::string_view hex) {
  Key k{};
  const auto b = FromHex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// 00 01 .. 1f, and 80 81 .. 9f (RFC 8439's AEAD key).
Key Counting(uint8_t from) {
  Key k;
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(from + i);
  return k;
}

TEST(Crypto, HashesAndMacs) {
  // RFC 7693 appendix B.
  EXPECT_EQ(ToHex(Hash(Bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Hash(Bytes("a"), Bytes("b"), Bytes("c"))), ToHex(Hash(Bytes("abc"))));
  const Key key = Counting(0);
  const auto input = Bytes("input");
  EXPECT_EQ(ToHex(KeyedMac(std::span(key).first(16), input)), "37ee180bf1f210927e0a607b62fd4364");
  EXPECT_EQ(ToHex(KeyedMac(key, input)), "9c996ea9a94ac3a9dfd5b3bdde75ac15");
  EXPECT_EQ(ToHex(Hmac(key, input)), "bbe722d569a4845b94c23b9ae71c3dc04877099c376a541d26f313ca7348fd3a");
  // A key longer than BLAKE2s's block is hashed first, as HMAC says.
  const std::vector<uint8_t> long_key(65, 0x61);
  EXPECT_EQ(ToHex(Hmac(long_key, input)), ToHex(Hmac(Hash(long_key), input)));

  Key t1, t2, t3;
  Kdf(key, input, &t1, &t2, &t3);
  EXPECT_EQ(ToHex(t1), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(ToHex(t2), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(ToHex(t3), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
}

TEST(Crypto, X25519) {
  // RFC 7748 section 6.1.
  const Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(PublicFromPrivate(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared{};
  ASSERT_TRUE(Dh(alice, PublicFromPrivate(bob), shared));
  EXPECT_EQ(ToHex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives all zeros, which the handshake must refuse.
  EXPECT_FALSE(Dh(alice, Key{}, shared));

  Key priv;
  GeneratePrivate(priv);
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 0xc0, 0x40);
}

TEST(Crypto, AeadsSealAndRefuseForgeries) {
  const Key key = Counting(0x80);
  const auto plain = Bytes("Ladies and Gentlemen of the class of '99");
  const auto ad = FromHex("50515253");
  std::vector<uint8_t> sealed(plain.size() + kAeadTag);
  AeadSeal(key, 7, plain, ad, sealed.data());
  EXPECT_EQ(ToHex(sealed),
            "bc811b8aaf3149c465dea2b403ef799a82c1207d17c53a822336444a3d34ef302150dc9debc5d329e4a33c7f982b612ecdd349fdb8"
            "99017f");
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(AeadOpen(key, 7, sealed, ad, opened.data()));
  EXPECT_EQ(opened, plain);
  EXPECT_FALSE(AeadOpen(key, 8, sealed, ad, opened.data()));
  EXPECT_FALSE(AeadOpen(key, 7, sealed, {}, opened.data()));
  EXPECT_FALSE(AeadOpen(key, 7, std::span(sealed).first(kAeadTag - 1), ad, opened.data()));

  // draft-irtf-cfrg-xchacha-03, appendix A.3.1.
  const auto xplain =
      Bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.");
  const auto xad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const auto nonce = FromHex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<uint8_t> xsealed(xplain.size() + kAeadTag);
  XAeadSeal(key, nonce.data(), xplain, xad, xsealed.data());
  EXPECT_EQ(ToHex(xsealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
            "12f615c68b13b52ec0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> xopened(xplain.size());
  ASSERT_TRUE(XAeadOpen(key, nonce.data(), xsealed, xad, xopened.data()));
  EXPECT_EQ(xopened, xplain);
  xsealed[3] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, nonce.data(), xsealed, xad, xopened.data()));
}

TEST(Crypto, DataPathSealsInPlaceAsTheAead) {
  const Key key = Counting(0x80);
  constexpr uint64_t kCounter = 0x0102030405060708;
  auto buf = Bytes("a packet");
  const std::size_t len = buf.size();
  buf.resize(len + kAeadTag);
  DataSeal(key, kCounter, buf.data(), len);
  EXPECT_EQ(ToHex(buf), "95919eda33b13ea9e6c8ecfb2269291b8f4c25853f5670e5");
  std::vector<uint8_t> by_aead(len + kAeadTag);
  AeadSeal(key, kCounter, Bytes("a packet"), {}, by_aead.data());
  EXPECT_EQ(buf, by_aead);

  auto forged = buf;
  forged.back() ^= 1;
  EXPECT_FALSE(DataOpen(key, kCounter, forged.data(), forged.size()));
  EXPECT_FALSE(DataOpen(key, kCounter + 1, std::vector(buf).data(), buf.size()));
  EXPECT_FALSE(DataOpen(key, kCounter, buf.data(), kAeadTag - 1));
  ASSERT_TRUE(DataOpen(key, kCounter, buf.data(), buf.size()));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)), "a packet");
}

TEST(Crypto, HelpersAndTimestamps) {
  const auto a = Bytes("same"), b = Bytes("sane");
  EXPECT_TRUE(ConstantTimeEqual(a, a));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(a).first(3)));
  EXPECT_TRUE(IsZero(Key{}));
  auto k = Counting(1);
  EXPECT_FALSE(IsZero(k));
  Wipe(k);
  EXPECT_TRUE(IsZero(k));
  SecretKey s;
  s.k = Counting(1);
  s.Wipe();
  EXPECT_TRUE(IsZero(s.k));
  Key r1{}, r2{};
  RandomBytes(r1);
  RandomBytes(r2);
  EXPECT_NE(r1, r2);

  // 1700000000.123456789 s: TAI64's label, then the nanoseconds cut to a
  // coarse step (the low 24 bits dropped).
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                       std::chrono::nanoseconds(123456789));
  EXPECT_EQ(ToHex(Timestamp(t)), "400000006553f10a07000000");
}

}  // namespace
}  // namespace copse::wireguard
