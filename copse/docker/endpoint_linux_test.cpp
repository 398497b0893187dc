#include <gtest/gtest.h>

#include <string>

#include "copse/docker/docker.hpp"
#include "copse/docker/testing/dialer_cases.hpp"

namespace copse::docker {
namespace {

using testing::HostCase;

TEST(Dialer, LinuxEndpoints) {
  const HostCase cases[] = {
      {"unix:///var/run/docker.sock", "/var/run/docker.sock"},
      {"UNIX:///tmp/my%20engine.sock", "/tmp/my engine.sock"},
      {std::string(kDefaultHost), "/var/run/docker.sock"},
      {"unix://", "", "", R"(connect to DOCKER_HOST "unix://": no socket path)", ErrorKind::Invalid},
      {"unix:docker.sock", "", "", R"(connect to DOCKER_HOST "unix:docker.sock": no socket path)", ErrorKind::Invalid},
      {"NPIPE:////./pipe/docker_engine", "", "",
       R"(connect to DOCKER_HOST "NPIPE:////./pipe/docker_engine": named pipes are a Windows facility; Linux has none)",
       ErrorKind::Unsupported},
  };
  for (const auto& c : cases) testing::ExpectDialed(c);
}

}  // namespace
}  // namespace copse::docker
