// The agent's tunnel start: an address that does not parse starts nothing;
// a good one brings the device up with its servers and says so.
#include <cstdlib>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/testing/log_capture.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/wg/device.hpp"
#include "tamarin/agent.hpp"

namespace {

TEST(StartTunnel, ParsesTheAddressAndBringsUpTheDevice) {
  copse::Runtime rt{2};
  copse::testing::LogCapture log;
  char tmpl[] = "/tmp/tamarin-start-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  tamarin::Config cfg;
  cfg.DataDir = dir;
  auto agent = tamarin::Tamarin::New(cfg, rt.executor());
  ASSERT_TRUE(agent) << agent.error().message();
  auto& t = *agent;

  for (const char* bad : {"not-an-ip", "10.90.0.2/24", ""}) {
    auto r = t->startTunnel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid tunnel address \"") + bad + "\"");
    EXPECT_EQ(t->tunnel(), nullptr);
  }
  ASSERT_TRUE(t->startTunnel("fd00:90::2"));
  ASSERT_NE(t->tunnel(), nullptr);
  EXPECT_EQ(t->tunnel()->Addr(), asio::ip::make_address("fd00:90::2"));
  EXPECT_TRUE(log.Contains("WireGuard up at fd00:90::2\n"));
  // Its servers hold ports 9111 and 9112 on the device's stack.
  EXPECT_FALSE(t->tunnel()->ListenTCP(copse::tunnel::kTcpPort));
  EXPECT_FALSE(t->tunnel()->ListenUDP(copse::tunnel::kUdpPort));
  t->tunnel()->Close();
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
