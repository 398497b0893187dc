#include "copse/wg/keys.hpp"

#include <gtest/gtest.h>

namespace copse::wg {
namespace {

const std::string kZero32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(Keys, GeneratedKeyDerivesAPublicKey) {
  auto priv = GenerateKey();
  ASSERT_TRUE(priv);
  auto pub = PublicKey(*priv);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(pub->back(), '=');
  EXPECT_NE(*pub, *priv);
  EXPECT_NE(*GenerateKey(), *priv);
}

TEST(Keys, KnownVector) {
  // RFC 7748 section 6.1: Alice's private key and its public key.
  auto priv = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto pub = PublicKey(*priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*toHex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Keys, HexForm) {
  EXPECT_EQ(*toHex(kZero32), std::string(64, '0'));
  auto k = GenerateKey();
  ASSERT_TRUE(k);
  EXPECT_EQ(*FromHex(*toHex(*k)), *k);
}

TEST(Keys, RefusesWhatIsNotStandardBase64Of32Bytes) {
  const std::string bad[] = {
      "x",
      "",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // padding missing
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 34 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_=",   // URL alphabet
      " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    auto h = toHex(t);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "invalid WireGuard key");
    auto p = PublicKey(t);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid WireGuard private key");
  }
}

}  // namespace
}  // namespace copse::wg
