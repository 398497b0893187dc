#include "discover/config.hpp"

#include <gtest/gtest.h>

namespace discover {
namespace {

struct SubnetCase {
  std::string text;
  std::vector<std::string> want;  // prefixes as text; empty with error set
  std::string error;
};

TEST(ParseSubnets, PrivateRangesAndSizeBound) {
  const SubnetCase cases[] = {
      {"", {}, ""},
      {" ,; ", {}, ""},
      {"192.168.1.77/24", {"192.168.1.0/24"}, ""},
      {"10.0.0.0/24;10.0.1.0/24 10.0.2.0/24,,", {"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}, ""},
      {"10.0.0.0/24,10.0.0.0/24", {"10.0.0.0/24", "10.0.0.0/24"}, ""},
      {"192.168.0.0/22", {"192.168.0.0/22"}, ""},
      {"127.0.0.1/32", {"127.0.0.1/32"}, ""},
      {"169.254.10.0/24", {"169.254.10.0/24"}, ""},
      {"172.31.255.0/24", {"172.31.255.0/24"}, ""},
      {"fd00::/118", {"fd00::/118"}, ""},
      {"fe80::/120", {"fe80::/120"}, ""},
      {"::1/128", {"::1/128"}, ""},
      {"::ffff:10.1.2.77/120", {"::ffff:10.1.2.0/120"}, ""},
      {"192.168.0.0/21", {}, "subnet 192.168.0.0/21 is too large (at most 1024 addresses, a /22 for IPv4)"},
      {"10.0.0.0/8", {}, "subnet 10.0.0.0/8 is too large (at most 1024 addresses, a /22 for IPv4)"},
      {"fd00::/117", {}, "subnet fd00::/117 is too large (at most 1024 addresses, a /22 for IPv4)"},
      {"8.8.8.0/24", {}, "subnet 8.8.8.0/24 is not a private range; only private networks are scanned"},
      {"172.32.0.0/24", {}, "subnet 172.32.0.0/24 is not a private range; only private networks are scanned"},
      {"2001:db8::/120", {}, "subnet 2001:db8::/120 is not a private range; only private networks are scanned"},
      {"::ffff:8.8.8.0/120", {}, "subnet ::ffff:8.8.8.0/120 is not a private range; only private networks are scanned"},
      {"10.0.0.0/24,10.0.0.5", {}, "bad subnet \"10.0.0.5\": no '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSubnets(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
  }
  // Malformed pieces are refused, naming the piece.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0.0/08", "x/24", "fe80::1%eth0/128",
                          "10.0.0.0\t/24", "010.0.0.0/24"}) {
    auto r = ParseSubnets(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("bad subnet ", 0), 0u) << r.error().message();
  }
}

TEST(ParsePorts, ListsAndRanges) {
  auto r = ParsePorts("22,80,443,8000-8010");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 14u);
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  EXPECT_EQ(*ParsePorts("80 22 80"), (std::vector<int>{22, 80}));
  EXPECT_EQ(*ParsePorts("+7,65535"), (std::vector<int>{7, 65535}));
  EXPECT_TRUE(ParsePorts("")->empty());
  EXPECT_EQ(ParsePorts("1-1001")->size(), 1001u);
  for (std::string bad : {"1-1002", "0", "65536", "10-5", "-5", "5-", "x", "22;80", "1--2", "99999999999999999999"}) {
    auto p = ParsePorts("22," + bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), "bad port or range \"" + bad + "\"");
  }
  EXPECT_EQ(ParsePorts("a\"b").error().message(), R"(bad port or range "a\"b")");
}

TEST(FromFlags, LocalProbingRateAndErrors) {
  struct Case {
    bool discover;
    std::string subnets, ports;
    double rate;
    bool local;
    std::string err;
  };
  const Case cases[] = {
      {false, "", "", 50, false, ""},
      {true, "", "", 50, true, ""},
      {false, "192.168.1.0/24", "", 50, true, ""},  // subnets alone turn local probing on too
      {true, "", "22", 0, true, ""},                 // a rate of 0 reaches the settings as 0
      {false, "8.8.8.0/24", "", 50, false,
       "-discover-subnets: subnet 8.8.8.0/24 is not a private range; only private networks are scanned"},
      {false, "", "22,x", 50, false, R"(-discover-ports: bad port or range "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnets + " " + c.ports);
    auto r = FromFlags(c.discover, c.subnets, c.ports, c.rate);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Local, c.local);
    EXPECT_EQ(Enabled(*r), c.local);
    EXPECT_EQ(r->Rate, c.rate);
    EXPECT_EQ(r->Subnets.size(), c.subnets.empty() ? 0u : 1u);
  }
}

TEST(Config, EnabledAndHandBuiltCheck) {
  Config c;
  EXPECT_FALSE(Enabled(c));
  c.Local = true;
  EXPECT_TRUE(Enabled(c));
  Config s;
  s.Subnets = {*ParsePrefix("8.8.8.0/24")};
  EXPECT_TRUE(Enabled(s));
  auto r = CheckSubnets(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "subnet 8.8.8.0/24 is not a private range; only private networks are scanned");
  EXPECT_EQ(defaultPorts.size(), 19u);
  EXPECT_EQ(portServices.size(), 18u);
}

}  // namespace
}  // namespace discover
