#include "copse/wireguard/keyed_mac.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace copse::wireguard {
namespace {

// The pre-keyed MAC must equal the library's keyed BLAKE2s for inputs that
// end inside a block, on a block's edge and just past it, and for the
// lengths mac1 covers (116 bytes of an initiation, 60 of a response); and
// a second key must replace the first one's state entirely.
TEST(PrekeyedMac, EqualsKeyedBlake2s) {
  PrekeyedMac mac;
  for (int k = 0; k < 2; ++k) {
    Key key;
    RandomBytes(key);
    mac.SetKey(key);
    for (std::size_t n : {1u, 31u, 60u, 63u, 64u, 65u, 116u, 127u, 128u, 129u, 1000u}) {
      std::vector<uint8_t> input(n);
      RandomBytes(input);
      EXPECT_EQ(mac.Compute(input), KeyedMac(key, input)) << "key " << k << ", " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace copse::wireguard
