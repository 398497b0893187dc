// The text rules of the SMTP dialect: command arguments, the SIZE=
// parameter, AUTH's base64 and PLAIN form, and the credential check.
// Pure functions of their input, so they are tested and fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailegress {

// "FROM:<a@b> SIZE=10" with prefix "FROM:" gives address "a@b", rest
// "SIZE=10". The prefix is matched regardless of case; white space may
// follow it; the address must be in angle brackets (it may be empty).
struct Path {
  std::string address;
  std::string rest;
};
std::optional<Path> angle(std::string_view arg, std::string_view prefix);

// Whether MAIL's parameters carry a SIZE= above limit. A value that is not
// a number counts as 0; one too large for 64 bits counts as over.
bool SizeOver(std::string_view rest, int64_t limit);

// Standard base64 with padding. On malformed input the bytes of the whole
// groups before the fault are returned and the rest is dropped.
std::string DecodeBase64(std::string_view text);

// The username and password of a decoded PLAIN response
// ("authzid NUL user NUL password"); nothing unless it has exactly three parts.
struct Credentials {
  std::string username, password;
};
std::optional<Credentials> PlainCredentials(std::string_view decoded);

// Both fields compared in a time that depends on neither where they differ
// nor their lengths (digests of equal length are compared); both
// comparisons are made before the result is formed.
bool CredentialsMatch(const Credentials& given, std::string_view username, std::string_view password);

// ASCII upper and lower case, as SMTP verbs and domains are compared.
std::string UpperASCII(std::string_view s);
std::string LowerASCII(std::string_view s);

}  // namespace mailegress
