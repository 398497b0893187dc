// MAC1/MAC2 and cookie replies: the protocol's defence against handshake
// floods. The checker is the receiving side (one per device), the
// generator the sending side (one per peer).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "copse/base/context.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/crypto.hpp"
#include "copse/wireguard/keyed_mac.hpp"

namespace copse::wireguard {

inline constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);

class CookieChecker {
 public:
  // mac1 must be under the key of our own public key.
  void SetKeys(const Key& mac1_key, const Key& cookie_key);
  // msg is a whole initiation or response; mac1 at msg[size-32], mac2 at msg[size-16].
  bool CheckMac1(std::span<const uint8_t> msg) const;
  bool CheckMac2(std::span<const uint8_t> msg, const AddrPort& src, Time now);
  // Writes a 64-byte cookie reply to msg (whose sender index is receiver).
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiver, const AddrPort& src, Time now, uint8_t* out);

 private:
  Mac CookieFor(const AddrPort& src, Time now);
  PrekeyedMac mac1_;
  Key cookie_key_{};
  SecretKey secret_;
  std::optional<Time> secret_born_;
};

class CookieGenerator {
 public:
  void SetKeys(const Key& mac1_key, const Key& cookie_key);
  // Fills mac1 and, while a fresh cookie is held, mac2 of msg.
  void AddMacs(std::span<uint8_t> msg, Time now);
  // Opens a cookie reply to the last message we sent; false when forged.
  bool ConsumeReply(std::span<const uint8_t> reply, Time now);
  bool HasCookie(Time now) const;

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac last_mac1_{};
  bool sent_mac1_ = false;
  Mac cookie_{};
  std::optional<Time> cookie_at_;
};

}  // namespace copse::wireguard
