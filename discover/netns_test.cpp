// A subnet sweep inside a network namespace the test makes (root only): the
// sweep runs in a helper process started there, so it cannot leave it.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copse/base/json.hpp"
#include "copse/model/model.hpp"
#include "copse/testing/proc.hpp"

namespace discover {
namespace {

const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!IP({"netns", "add", ns_})) GTEST_SKIP() << "cannot make a network namespace";
    made_ = true;
  }
  void TearDown() override {
    if (made_) IP({"netns", "del", ns_});
  }
  bool IP(std::vector<std::string> args) {
    tests::Proc p("/usr/sbin/ip", args, kEnv, "");
    const int st = p.Wait();
    EXPECT_EQ(st, 0) << "ip " << testing::PrintToString(args) << ": " << p.Err();
    return st == 0;
  }
  bool InNs(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns_});
    return IP(std::move(args));
  }

  const std::string ns_ = "tmdisc" + std::to_string(::getpid());
  bool made_ = false;
};

TEST_F(Namespace, SubnetSweepRules) {
  ASSERT_TRUE(InNs({"link", "set", "lo", "up"}));
  ASSERT_TRUE(InNs({"link", "add", "va", "type", "veth", "peer", "name", "vb"}));
  ASSERT_TRUE(InNs({"link", "set", "va", "up"}));
  ASSERT_TRUE(InNs({"link", "set", "vb", "up"}));
  // Host addresses only (/32), so the unassigned ones have no route and fail at once.
  for (std::string a : {"10.77.0.0", "10.77.0.1", "10.77.0.2", "10.77.0.3", "10.77.2.5", "10.0.0.9"}) {
    ASSERT_TRUE(InNs({"addr", "add", a + "/32", "dev", "va"}));
  }
  for (std::string a : {"10.77.1.0", "10.77.1.1", "10.0.0.10"}) ASSERT_TRUE(InNs({"addr", "add", a + "/32", "dev", "vb"}));
  ASSERT_TRUE(InNs({"addr", "add", "fd77::1/128", "dev", "va", "nodad"}));

  tests::Proc sweep("/usr/sbin/ip",
                    {"netns", "exec", ns_, DISCOVER_SWEEP_HELPER, "-local", "-banners",
                     "0.0.0.0:7001,10.77.2.5:7002,[fd77::1]:7001", "-ports", "7001,7002", "-subnets",
                     "10.77.0.0/30,10.77.1.0/31,10.77.2.5/32,fd77::/126,10.0.0.8/29"},
                    kEnv, "");
  ASSERT_EQ(sweep.Wait(std::chrono::seconds(120)), 0) << sweep.Err();
  auto report = copse::json::Decode<copse::model::SiteReport>(sweep.Out());
  ASSERT_TRUE(report) << sweep.Out();
  std::vector<std::string> got;
  for (const auto& r : report->Discovered) {
    EXPECT_EQ(r.Service, "ssh");
    EXPECT_EQ(r.Detail, "SSH-2.0-netns");
    got.push_back(fmt::format("{} {} {}", r.Host, r.Port, r.Source));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "10.0.0.10 7001 scan",  // compared as text: before 10.0.0.9
                     "10.0.0.9 7001 scan",
                     "10.77.0.1 7001 scan",  // a /30 without its first and last address
                     "10.77.0.2 7001 scan",
                     "10.77.1.0 7001 scan",  // a /31 whole
                     "10.77.1.1 7001 scan",
                     "10.77.2.5 7001 scan",
                     "10.77.2.5 7002 local",  // seen both ways: the local find stays
                     "127.0.0.1 7001 local",  // the 0.0.0.0 listener
                     "fd77::1 7001 local",    // an IPv6 listener is probed; an IPv6 subnet is not
                 }));
}

}  // namespace
}  // namespace discover
