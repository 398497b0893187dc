// The archive's checksum on Linux: OpenSSL's SHA-256.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "copse/selfupdate/selfupdate.hpp"

namespace copse::selfupdate {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace copse::selfupdate
