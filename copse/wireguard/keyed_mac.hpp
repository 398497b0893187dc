// Keyed BLAKE2s with a 16-byte output (the protocol's MAC) under one fixed
// key, the key's block compressed once when the key is set: each MAC then
// costs only the compressions of its input, with no library call or
// parameter parsing. For the mac1 that every handshake message arriving at
// the port is checked against, flood or not; its key comes from a public
// key, so nothing here is wiped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "copse/wireguard/crypto.hpp"

namespace copse::wireguard {

class PrekeyedMac {
 public:
  void SetKey(const Key& key);
  // KeyedMac(key, input), for input of at least one byte.
  Mac Compute(std::span<const uint8_t> input) const;

 private:
  std::array<uint32_t, 8> h_{};  // the state once the key block is absorbed
};

}  // namespace copse::wireguard
