// The cross-platform configuration protocol's "set" text, parsed and checked
// in full before anything is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "copse/base/addr.hpp"
#include "copse/base/result.hpp"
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

// Lines "key=value" each ending in a line feed; an empty line ends the text.
// Errors are of kind Invalid and name the offending line's key.
Result<ConfigChange> ParseSet(std::string_view text);

Result<Prefix> ParsePrefix(std::string_view s);
std::string ToHex(std::span<const uint8_t> b);
// Standard base64, the form keys are shown to people in.
std::string ToBase64(std::span<const uint8_t> b);

}  // namespace copse::wireguard
