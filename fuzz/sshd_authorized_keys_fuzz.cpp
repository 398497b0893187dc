// authorized_keys parsing: arbitrary text as the file. Nothing may crash or
// read out of bounds, and every key taken must be a plain "type base64"
// line's key of a type that may sign in (no certificate, security key or
// DSA): its wire encoding names the type, and written back as such a line it
// parses to the same key.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshd/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& key : sshd::ParseAuthorizedKeys(text)) {
    if (key.blob.size() < 4 + key.type.size() || key.blob.compare(4, key.type.size(), key.type) != 0) std::abort();
    if (key.type.find("-cert-") != std::string::npos || key.type.rfind("sk-", 0) == 0 || key.type == "ssh-dss") {
      std::abort();
    }
    std::string b64(sodium_base64_ENCODED_LEN(key.blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    auto again = sshd::ParseAuthorizedKeys(key.type + " " + b64 + "\n");
    if (again.size() != 1 || again[0].blob != key.blob || again[0].type != key.type) std::abort();
  }
  return 0;
}
