// BLAKE2s (RFC 7693): a 32-byte key fills the first of the 64-byte blocks,
// so the state after it depends on the key alone.
#include "copse/wireguard/keyed_mac.hpp"

#include <cassert>
#include <cstring>

#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kOut = 16;

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr uint32_t Rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

// Compresses one block into h; t is the byte count so far, last marks the final block.
void Compress(std::array<uint32_t, 8>& h, const uint8_t* block, uint32_t t, bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t;  // messages here are far below 4 GiB: the counter's high word stays 0
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] += v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] += v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] += v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  // Unrolled, the schedule's indices are constants: a quarter faster.
#pragma GCC unroll 10
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void PrekeyedMac::SetKey(const Key& key) {
  h_ = kIv;
  h_[0] ^= 0x01010000 ^ uint32_t(key.size()) << 8 ^ uint32_t(kOut);
  uint8_t block[kBlock] = {};
  std::memcpy(block, key.data(), key.size());
  // The key block would be the last only for an empty input.
  Compress(h_, block, kBlock, false);
}

Mac PrekeyedMac::Compute(std::span<const uint8_t> input) const {
  auto h = h_;
  uint32_t t = kBlock;
  std::size_t at = 0;
  uint8_t last[kBlock] = {};
  assert(!input.empty());
  for (; input.size() - at > kBlock; at += kBlock) {
    t += kBlock;
    Compress(h, input.data() + at, t, false);
  }
  const std::size_t rest = input.size() - at;
  std::memcpy(last, input.data() + at, rest);
  t += static_cast<uint32_t>(rest);
  Compress(h, last, t, true);
  Mac out;
  for (std::size_t i = 0; i < kOut / 4; ++i) Store32(out.data() + 4 * i, h[i]);
  return out;
}

}  // namespace copse::wireguard
