// The cross-platform configuration protocol's "set" text, parsed and checked
// in full before anything is applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/allowed_ips.hpp"
#include "copse/wireguard/crypto.hpp"

namespace copse::wireguard {

struct PeerChange {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;  // all zero clears it
  std::optional<AddrPort> endpoint;
  std::optional<uint16_t> persistent_keepalive;  // seconds; 0 turns it off
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;  // added after the replacement, if any
};

struct ConfigChange {
  std::optional<Key> private_key;  // all zero clears it
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;
};

// What "get" reports. The keys point into the engine's own state for the
// moment the text is made, so no copy of a secret is left behind.
struct PeerStatus {
  const Key* public_key = nullptr;
  const Key* preshared_key = nullptr;
  std::optional<AddrPort> endpoint;
  std::chrono::system_clock::time_point last_handshake{};  // epoch: never
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive = 0;
  std::vector<Prefix> allowed_ips;
};

struct DeviceStatus {
  const Key* private_key = nullptr;  // null: none set
  uint16_t listen_port = 0;          // 0: none
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;
};

// The "get" text for status, in the protocol's key order.
std::string FormatGet(const DeviceStatus& status);

// Lines "key=value" each ending in a line feed; an empty line ends the text.
// Errors are of kind Invalid and name the offending line's key.
Result<ConfigChange> ParseSet(std::string_view text);

Result<Prefix> ParsePrefix(std::string_view s);
std::string ToHex(std::span<const uint8_t> b);
// Standard base64, the form keys are shown to people in.
std::string ToBase64(std::span<const uint8_t> b);

}  // namespace copse::wireguard
