// A DOCKER_HOST value and what dialer makes of it, for the table tests of
// the neutral endpoints and of each platform's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "copse/docker/endpoint.hpp"

namespace copse::docker::testing {

struct HostCase {
  std::string value;
  std::string unix_socket;  // where the client connects, when it may
  std::string connect_to;
  std::string error;        // the whole message, when it must fail
  ErrorKind kind = ErrorKind::Other;
};

inline void ExpectDialed(const HostCase& c) {
  SCOPED_TRACE(c.value);
  auto o = dialer(c.value);
  if (!c.error.empty()) {
    ASSERT_FALSE(o.has_value()) << "unix " << o->unix_socket << ", tcp " << o->connect_to;
    EXPECT_EQ(o.error().message(), c.error);
    EXPECT_EQ(o.error().kind(), c.kind);
    return;
  }
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->unix_socket, c.unix_socket);
  EXPECT_EQ(o->connect_to, c.connect_to);
}

}  // namespace copse::docker::testing
