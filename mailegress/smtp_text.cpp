#include "mailegress/smtp_text.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <limits>

#include "copse/base/text.hpp"

namespace mailegress {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One SIZE= value: 0 when it is not a number, nullopt when it does not fit 64 bits.
std::optional<int64_t> SizeValue(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t n = 0;
  const uint64_t cap = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (cap - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::array<unsigned char, crypto_hash_sha256_BYTES> Digest(std::string_view s) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return d;
}

}  // namespace

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Path> angle(std::string_view arg, std::string_view prefix) {
  if (arg.size() < prefix.size() || UpperASCII(arg.substr(0, prefix.size())) != UpperASCII(prefix)) {
    return std::nullopt;
  }
  std::string_view v = copse::TrimSpace(arg.substr(prefix.size()));
  if (v.empty() || v.front() != '<') return std::nullopt;
  const auto close = v.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  return Path{std::string(v.substr(1, close - 1)), std::string(copse::TrimSpace(v.substr(close + 1)))};
}

bool SizeOver(std::string_view rest, int64_t limit) {
  if (UpperASCII(rest).find("SIZE=") == std::string::npos) return false;
  bool over = false;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSpace(rest[i])) i++;
    size_t j = i;
    while (j < rest.size() && !IsSpace(rest[j])) j++;
    std::string_view part = rest.substr(i, j - i);
    if (part.size() >= 5 && UpperASCII(part.substr(0, 5)) == "SIZE=") {
      auto v = SizeValue(part.substr(5));
      if (!v || *v > limit) over = true;
    }
    i = j;
  }
  return over;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = text[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        pad++;
      } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return out;  // a fault: what came before stands
      }
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    if (pad > 0) return out;  // padding ends the text
  }
  return out;
}

std::optional<Credentials> PlainCredentials(std::string_view decoded) {
  const auto a = decoded.find('\0');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = decoded.find('\0', a + 1);
  if (b == std::string_view::npos || decoded.find('\0', b + 1) != std::string_view::npos) return std::nullopt;
  return Credentials{std::string(decoded.substr(a + 1, b - a - 1)), std::string(decoded.substr(b + 1))};
}

bool CredentialsMatch(const Credentials& given, std::string_view username, std::string_view password) {
  static const bool kReady = sodium_init() >= 0;
  (void)kReady;
  const auto gu = Digest(given.username), wu = Digest(username);
  const auto gp = Digest(given.password), wp = Digest(password);
  const int user_differs = sodium_memcmp(gu.data(), wu.data(), gu.size());
  const int pass_differs = sodium_memcmp(gp.data(), wp.data(), gp.size());
  return (user_differs | pass_differs) == 0;
}

}  // namespace mailegress
