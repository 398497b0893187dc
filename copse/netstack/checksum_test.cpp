// The Internet checksum against a plain word-by-word reference: every
// length, alignment and chained start, and the RFC 1071 example.
#include "copse/netstack/checksum.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace copse::netstack {
namespace {

uint16_t Reference(std::span<const uint8_t> b, uint32_t start = 0) {
  uint64_t sum = start;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += (uint32_t(b[i]) << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum & 0xffff);
}

TEST(Checksum, MatchesTheReferenceForEveryShape) {
  const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(rfc1071)), uint16_t(~0xddf2));

  std::mt19937 rng(1);
  std::vector<uint8_t> buf(4096 + 16);
  for (auto& x : buf) x = uint8_t(rng());
  for (std::size_t len = 0; len <= 300; ++len) {
    for (std::size_t align = 0; align < 8; ++align) {
      std::span<const uint8_t> b(buf.data() + align, len);
      uint32_t start = rng() & 0x1ffff;
      ASSERT_EQ(ChecksumFinish(ChecksumAdd(b, start)), Reference(b, start)) << len << "/" << align;
    }
  }
  // All ones and all zeros, where one's-complement zero has two forms.
  std::vector<uint8_t> ones(1500, 0xff), zeros(1500, 0);
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(ones)), Reference(ones));
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(zeros)), Reference(zeros));
  // Chains split at even offsets equal one pass; long chains do not overflow.
  std::span<const uint8_t> whole(buf.data(), 4000);
  uint32_t sum = 0;
  for (std::size_t off = 0; off < whole.size(); off += 250) sum = ChecksumAdd(whole.subspan(off, 250), sum);
  EXPECT_EQ(ChecksumFinish(sum), Reference(whole));
  uint32_t many = 0;
  for (int i = 0; i < 100000; ++i) many = ChecksumAdd(ones, many);
  EXPECT_LE(many, 0x1ffffu);
}

}  // namespace
}  // namespace copse::netstack
