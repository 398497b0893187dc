// Cryptokey routing: which peer owns an address, by longest prefix match
// over IPv4 and IPv6 prefixes. One map per prefix length, probed from the
// longest length in use; lookups do not allocate.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace copse::wireguard {

struct Prefix {
  asio::ip::address addr;  // masked to bits
  uint8_t bits = 0;
  std::string String() const { return addr.to_string() + "/" + std::to_string(bits); }
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The address with every bit beyond bits cleared.
asio::ip::address MaskAddress(const asio::ip::address& a, uint8_t bits);

template <class Owner>
class AllowedIps {
 public:
  // A prefix belongs to one owner: inserting it again moves it.
  void Insert(const Prefix& p, Owner* owner) {
    if (p.addr.is_v4()) {
      v4_[p.bits][key4(p.addr.to_v4().to_bytes().data(), p.bits)] = owner;
      used4_.set(p.bits);
    } else {
      v6_[p.bits][key6(p.addr.to_v6().to_bytes().data(), p.bits)] = owner;
      used6_.set(p.bits);
    }
  }

  void RemoveOwner(const Owner* owner) {
    for (int b = 0; b <= 32; ++b) EraseIfOwner(v4_[b], owner);
    for (int b = 0; b <= 128; ++b) EraseIfOwner(v6_[b], owner);
    for (int b = 0; b <= 32; ++b) used4_.set(b, !v4_[b].empty());
    for (int b = 0; b <= 128; ++b) used6_.set(b, !v6_[b].empty());
  }

  // addr points at 4 or 16 bytes in network order.
  Owner* Lookup4(const uint8_t* addr) const {
    for (int b = 32; b >= 0; --b) {
      if (!used4_.test(b)) continue;
      auto it = v4_[b].find(key4(addr, b));
      if (it != v4_[b].end()) return it->second;
    }
    return nullptr;
  }
  Owner* Lookup6(const uint8_t* addr) const {
    for (int b = 128; b >= 0; --b) {
      if (!used6_.test(b)) continue;
      auto it = v6_[b].find(key6(addr, b));
      if (it != v6_[b].end()) return it->second;
    }
    return nullptr;
  }

  std::vector<Prefix> PrefixesOf(const Owner* owner) const {
    std::vector<Prefix> out;
    for (int b = 0; b <= 32; ++b) {
      for (const auto& [k, o] : v4_[b]) {
        if (o == owner) out.push_back({asio::ip::address_v4(k), static_cast<uint8_t>(b)});
      }
    }
    for (int b = 0; b <= 128; ++b) {
      for (const auto& [k, o] : v6_[b]) {
        if (o != owner) continue;
        asio::ip::address_v6::bytes_type bytes;
        for (int i = 0; i < 8; ++i) {
          bytes[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
          bytes[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
        }
        out.push_back({asio::ip::address_v6(bytes), static_cast<uint8_t>(b)});
      }
    }
    return out;
  }

 private:
  struct K6 {
    uint64_t hi, lo;
    bool operator==(const K6&) const = default;
  };
  struct H6 {
    size_t operator()(const K6& k) const { return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
  };
  static uint32_t key4(const uint8_t* a, int bits) {
    const uint32_t v = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    return bits == 0 ? 0 : v & (~uint32_t{0} << (32 - bits));
  }
  static uint64_t mask64(uint64_t v, int bits) {
    if (bits <= 0) return 0;
    if (bits >= 64) return v;
    return v & (~uint64_t{0} << (64 - bits));
  }
  static K6 key6(const uint8_t* a, int bits) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
      hi = hi << 8 | a[i];
      lo = lo << 8 | a[8 + i];
    }
    return {mask64(hi, bits), mask64(lo, bits - 64)};
  }
  template <class M>
  static void EraseIfOwner(M& m, const Owner* owner) {
    for (auto it = m.begin(); it != m.end();) {
      it = it->second == owner ? m.erase(it) : std::next(it);
    }
  }

  std::array<std::unordered_map<uint32_t, Owner*>, 33> v4_;
  std::array<std::unordered_map<K6, Owner*, H6>, 129> v6_;
  std::bitset<33> used4_;
  std::bitset<129> used6_;
};

}  // namespace copse::wireguard
