#include "copse/docker/endpoint.hpp"

#include <gtest/gtest.h>

#include "copse/docker/testing/dialer_cases.hpp"

namespace copse::docker {
namespace {

using testing::HostCase;

TEST(Dialer, DockerHostValues) {
  const HostCase cases[] = {
      {"tcp://127.0.0.1:2375", "", "127.0.0.1:2375"},
      {"http://127.0.0.1:2375", "", "127.0.0.1:2375"},
      {"TCP://[::1]:2375/ignored/path?q=1#f", "", "[::1]:2375"},
      {"tcp://user:secret@engine.example:2375", "", "engine.example:2375"},
      {"tcp://:2375", "", "localhost:2375"},
      {"https://127.0.0.1:2376", "", "", R"(unsupported DOCKER_HOST "https://127.0.0.1:2376")", ErrorKind::Unsupported},
      {"ssh://me@engine.example", "", "", R"(unsupported DOCKER_HOST "ssh://me@engine.example")",
       ErrorKind::Unsupported},
      {"ssh://h\"x\\", "", "", R"(unsupported DOCKER_HOST "ssh://h\"x\\")", ErrorKind::Unsupported},
      {"/var/run/docker.sock", "", "", R"(unsupported DOCKER_HOST "/var/run/docker.sock")", ErrorKind::Unsupported},
      {"://engine", "", "", R"(parse "://engine": missing protocol scheme)", ErrorKind::Invalid},
      {"1tcp://engine:2375", "", "", R"(parse "1tcp://engine:2375": first path segment in URL cannot contain colon)",
       ErrorKind::Invalid},
      {"tcp://[::1:2375", "", "", R"(parse "tcp://[::1:2375": missing ']' in host)", ErrorKind::Invalid},
      {"tcp://engine:23x5", "", "", R"(parse "tcp://engine:23x5": invalid port ":23x5" after host)",
       ErrorKind::Invalid},
      {"tcp://engine:2375\n", "", "", R"(parse "tcp://engine:2375\n": invalid control character in URL)",
       ErrorKind::Invalid},
      {"unix:///tmp/%zz.sock", "", "", R"(parse "unix:///tmp/%zz.sock": invalid URL escape "%zz")",
       ErrorKind::Invalid},
      {"tcp://engine%3A1:2375", "", "", R"(parse "tcp://engine%3A1:2375": invalid URL escape "%3A")",
       ErrorKind::Invalid},
      {"tcp://engine", "", "", R"(connect to DOCKER_HOST "tcp://engine": address "engine": missing port in address)",
       ErrorKind::Invalid},
      {"tcp://[::1]", "", "", R"(connect to DOCKER_HOST "tcp://[::1]": address "[::1]": missing port in address)",
       ErrorKind::Invalid},
      {"tcp://a:b:2375", "", "",
       R"(connect to DOCKER_HOST "tcp://a:b:2375": address "a:b:2375": too many colons in address)",
       ErrorKind::Invalid},
  };
  for (const auto& c : cases) testing::ExpectDialed(c);
}

TEST(ParseHostURL, NamedPipePathKeepsItsSlashes) {
  // Turned into \\.\pipe\docker_engine on Windows: the path must not lose
  // its leading slashes or its dot segment.
  auto u = ParseHostURL("npipe:////./pipe/docker_engine");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "npipe");
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->path, "//./pipe/docker_engine");
}

}  // namespace
}  // namespace copse::docker
