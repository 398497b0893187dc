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
// request's own host then plays no part. unix and npipe (a Windows named
// pipe) are the platform's to reach (LocalDialer). Any other scheme fails
// with "unsupported DOCKER_HOST %q" (kind Unsupported).
Result<HttpClientOptions> dialer(std::string_view host);

// The platform's file (endpoint_linux.cpp): the engine at a unix or npipe
// DOCKER_HOST host, parsed as u. On Linux unix is the socket at the URL's
// path and npipe fails (kind Unsupported): the platform has no named pipes.
Result<HttpClientOptions> LocalDialer(std::string_view host, const HostURL& u);

}  // namespace copse::docker
