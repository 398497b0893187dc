// Where the Docker Engine is, from the DOCKER_HOST text.
#pragma once

#include <string>
#include <string_view>

#include "copse/base/http.hpp"
#include "copse/base/result.hpp"

namespace copse::docker {

// DOCKER_HOST read as a URL, the way the engine's clients read it.
struct HostURL {
  std::string scheme;  // as written; compare without regard to case
  std::string host;    // "name:port" or "[v6]:port" as written, without user info
  std::string path;    // percent-decoded
};

// Errors read "parse \"VALUE\": why" (kind Invalid): a missing scheme, a
// control character, a bad port, an unclosed "[", a bad "%" escape.
Result<HostURL> ParseHostURL(std::string_view raw);

// The connection part of an HTTP client that reaches the engine at host (a
// DOCKER_HOST value): schemes tcp and http connect over TCP to the URL's host
// and port, unix to the socket at the URL's path, in any letter case; the
// request's own host then plays no part. npipe is a Windows named pipe, which
// this platform lacks (kind Unsupported). Any other scheme fails with
// "unsupported DOCKER_HOST %q" (kind Unsupported).
Result<HttpClientOptions> dialer(std::string_view host);

}  // namespace copse::docker
