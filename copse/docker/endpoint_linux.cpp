// The engine's own endpoints on Linux: its Unix socket. Named pipes are a
// Windows facility.
#include <fmt/format.h>

#include "copse/base/json.hpp"
#include "copse/docker/docker.hpp"
#include "copse/docker/endpoint.hpp"

namespace copse::docker {

const std::string_view kDefaultHost = "unix:///var/run/docker.sock";

Result<HttpClientOptions> LocalDialer(std::string_view host, const HostURL& u) {
  if (json::EqualFold(u.scheme, "npipe")) {
    return Fail(fmt::format("connect to DOCKER_HOST {:?}: named pipes are a Windows facility; Linux has none", host),
                ErrorKind::Unsupported);
  }
  if (u.path.empty()) return Fail(fmt::format("connect to DOCKER_HOST {:?}: no socket path", host), ErrorKind::Invalid);
  HttpClientOptions o;
  o.unix_socket = u.path;
  return o;
}

}  // namespace copse::docker
