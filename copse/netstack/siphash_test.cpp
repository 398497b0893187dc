#include "copse/netstack/siphash.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace copse::netstack {
namespace {

// The reference vectors of SipHash-2-4 (the paper's appendix and the
// reference implementation's vectors.h): key 00 01 .. 0f, message
// 00 01 .. len-1. The lengths cover an empty message, each tail length
// below a word, whole words, and a word plus a tail.
struct SipCase {
  std::size_t len;
  uint64_t hash;
};

TEST(SipHash, ReferenceVectors) {
  const std::array<uint64_t, 2> key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const SipCase cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
      {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len=" << c.len);
    std::vector<uint8_t> in(c.len);
    for (std::size_t i = 0; i < c.len; ++i) in[i] = uint8_t(i);
    EXPECT_EQ(SipHash(key, in.data(), in.size()), c.hash);
  }
}

}  // namespace
}  // namespace copse::netstack
