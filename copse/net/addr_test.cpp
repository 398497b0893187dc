#include "copse/net/addr.hpp"

#include <gtest/gtest.h>

namespace copse {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"a.b:80", "a.b", "80", ""},
      {"[fd00::1]:9111", "fd00::1", "9111", ""},
      {":8080", "", "8080", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"fd00::1:80", "", "", "address fd00::1:80: too many colons in address"},
      {"[fd00::1:80", "", "", "address [fd00::1:80: missing ']' in address"},
      {"[fd00::1]", "", "", "address [fd00::1]: missing port in address"},
      {"[fd00::1]x:80", "", "", "address [fd00::1]x:80: missing port in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ParseHostPort, PortsAndIpLiterals) {
  struct Case {
    std::string in, want, err;  // want: the AddrPort's text, or "" when only ParseAddrPort fails
  };
  const Case cases[] = {
      {"1.2.3.4:0", "1.2.3.4:0", ""},
      {"[fd00::5]:65535", "[fd00::5]:65535", ""},
      {"[::ffff:10.0.0.1]:53", "10.0.0.1:53", ""},  // mapped IPv4 is IPv4
      {"edge.example:51820", "", "address edge.example:51820: host is not an IP address"},
      {"1.2.3.4:65536", "", "address 1.2.3.4:65536: invalid port \"65536\""},
      {"1.2.3.4:-1", "", "address 1.2.3.4:-1: invalid port \"-1\""},
      {"1.2.3.4:", "", "address 1.2.3.4:: invalid port \"\""},
      {"1.2.3.4:8x", "", "address 1.2.3.4:8x: invalid port \"8x\""},
      {"1.2.3.4", "", "address 1.2.3.4: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(ap) << ap.error().message();
      EXPECT_EQ(ap->String(), c.want);
    } else {
      ASSERT_FALSE(ap);
      EXPECT_EQ(ap.error().message(), c.err);
    }
  }
  auto named = ParseHostPort("edge.example:51820");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "edge.example");
  EXPECT_EQ(named->port, 51820);
}

}  // namespace
}  // namespace copse
