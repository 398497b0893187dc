// WireGuard keys in their text form (standard base64 of 32 bytes, with its
// "=" padding: 44 characters) and the hex form that device configuration
// texts take.
#pragma once

#include <string>
#include <string_view>

#include "copse/base/result.hpp"

namespace copse::wg {

// A new private key (an X25519 scalar from the system's secure random source), text form.
Result<std::string> GenerateKey();

// The X25519 public key of a private key text; "invalid WireGuard private key"
// when the text is not standard base64 of exactly 32 bytes.
Result<std::string> PublicKey(std::string_view private_key);

// 64 lowercase hex digits of a key text; "invalid WireGuard key" when the
// text is not standard base64 of exactly 32 bytes.
Result<std::string> toHex(std::string_view key);

// The text form of 64 hex digits (either case); "invalid WireGuard key" otherwise.
Result<std::string> FromHex(std::string_view hex);

}  // namespace copse::wg
