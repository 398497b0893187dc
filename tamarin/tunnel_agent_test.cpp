// The agent's tunnel start: an address that does not parse starts nothing;
// a good one brings the device up with its servers and says so. And the
// device through a run: kept, moved or closed as each configuration says,
// with its peers (a real WireGuard peer on loopback) and closed at the end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/log_capture.hpp"
#include "copse/testing/temp_dir.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"
#include "tamarin/agent.hpp"

namespace {

TEST(StartTunnel, ParsesTheAddressAndBringsUpTheDevice) {
  copse::Runtime rt{2};
  copse::testing::LogCapture log;
  const copse::testing::TempDir dir("tamarin-start");
  tamarin::Config cfg;
  cfg.DataDir = dir.Path().string();
  auto agent = tamarin::Tamarin::New(cfg, rt.executor());
  ASSERT_TRUE(agent) << agent.error().message();
  auto& t = *agent;

  for (const char* bad : {"not-an-ip", "10.90.0.2/24", ""}) {
    auto r = t->startTunnel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid tunnel address \"") + bad + "\"");
    EXPECT_EQ(t->Tunnel(), nullptr);
  }
  ASSERT_TRUE(t->startTunnel("fd00:90::2"));
  ASSERT_NE(t->Tunnel(), nullptr);
  EXPECT_EQ(t->Tunnel()->Addr(), asio::ip::make_address("fd00:90::2"));
  EXPECT_TRUE(log.Contains("WireGuard up at fd00:90::2\n"));
  // Its servers hold ports 9111 and 9112 on the device's stack.
  EXPECT_FALSE(t->Tunnel()->ListenTCP(copse::tunnel::kTcpPort));
  EXPECT_FALSE(t->Tunnel()->ListenUDP(copse::tunnel::kUdpPort));
  t->Tunnel()->Close();
}

using copse::testing::Eventually;

// Whether a device's WireGuard socket still holds its UDP port (bound on
// every address, as the device binds it).
bool PortHeld(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  ::close(fd);
  return held;
}

size_t Count(const copse::testing::LogCapture& log, std::string_view text) {
  size_t n = 0;
  for (const auto& m : log.Messages()) n += m == text;
  return n;
}

// An agent with a real edge: a WireGuard device on loopback that accepts the
// agent from any tunnel address.
class TunnelTable : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    tamarin::Config cfg;
    cfg.DataDir = dir_.string();
    auto a = tamarin::Tamarin::New(cfg, rt_.executor());
    ASSERT_TRUE(a) << a.error().message();
    agent_ = *a;
    const std::string edge_key = *copse::wg::GenerateKey();
    edge_pub_ = *copse::wg::PublicKey(edge_key);
    auto e = copse::wg::Device::New(rt_.executor(), edge_key, asio::ip::make_address("10.90.0.1"), 0);
    ASSERT_TRUE(e) << e.error().message();
    edge_ = *e;
    ASSERT_TRUE(edge_->Configure("public_key=" + *copse::wg::toHex(agent_->PublicKey()) +
                                 "\nallowed_ip=0.0.0.0/0\n"));
  }
  void TearDown() override {
    if (edge_) edge_->Close();
    if (auto t = agent_ ? agent_->Tunnel() : nullptr) t->Close();
  }
  // A configuration with the edge (and any extra edges' JSON) at tunnel address ip.
  std::string Config(int version, const std::string& ip, const std::string& extra = "") {
    return fmt::format(R"({{"version":{},"tunnelIp":"{}","edges":[{{"id":"e1","publicKey":"{}","ip":"10.90.0.1",)"
                       R"("endpoint":"127.0.0.1:{}"}}{}]}})",
                       version, ip, edge_pub_, edge_->ListenPort(), extra);
  }
  void Apply(const std::string& json) {
    auto cfg = copse::json::Decode<copse::model::SiteConfig>(json);
    ASSERT_TRUE(cfg) << cfg.error().message();
    rt_.BlockOn(agent_->apply(*cfg));
  }
  bool Connected() {
    return Eventually([&] { return agent_->connected() == std::vector<std::string>{"e1"}; });
  }

  copse::Runtime rt_{2};
  copse::testing::LogCapture log_;
  std::string edge_pub_;
  std::shared_ptr<tamarin::Tamarin> agent_;
  std::shared_ptr<copse::wg::Device> edge_;
};

TEST_F(TunnelTable, KeptMovedAndClosedAsConfigured) {
  Apply(Config(1, "10.90.0.2"));
  auto first = agent_->Tunnel();
  ASSERT_NE(first, nullptr);
  const uint16_t first_port = first->ListenPort();
  EXPECT_TRUE(PortHeld(first_port));
  ASSERT_TRUE(Connected()) << "the edge became a peer and completed a handshake";

  // A to A: the same device, no restart.
  Apply(Config(2, "10.90.0.2"));
  EXPECT_EQ(agent_->Tunnel(), first);
  EXPECT_EQ(Count(log_, "WireGuard up at 10.90.0.2"), 1u);

  // A to B: the old device closed, a new one with all the peers again.
  Apply(Config(3, "10.90.0.3"));
  auto second = agent_->Tunnel();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Addr(), asio::ip::make_address("10.90.0.3"));
  EXPECT_EQ(Count(log_, "WireGuard up at 10.90.0.3"), 1u);
  EXPECT_TRUE(Eventually([&] { return !PortHeld(first_port); })) << "the old device was not closed";
  EXPECT_TRUE(Connected()) << "the new device did not get the edge as a peer";

  // A to empty: closed, none started, nothing connected.
  const uint16_t second_port = second->ListenPort();
  Apply(Config(4, ""));
  EXPECT_EQ(agent_->Tunnel(), nullptr);
  EXPECT_TRUE(agent_->connected().empty());
  EXPECT_TRUE(Eventually([&] { return !PortHeld(second_port); }));

  // An address that does not parse: the same line at every apply, never a device.
  Apply(Config(5, "10.90.0.x"));
  Apply(Config(6, "10.90.0.x"));
  EXPECT_EQ(agent_->Tunnel(), nullptr);
  EXPECT_EQ(Count(log_, R"(start WireGuard: invalid tunnel address "10.90.0.x")"), 2u);
}

TEST_F(TunnelTable, PeerProblemsAreLoggedAndOthersStillApplied) {
  Apply(Config(1, "10.90.0.2", R"(,{"id":"e2","publicKey":")" + *copse::wg::PublicKey(*copse::wg::GenerateKey()) +
                                   R"(","ip":"10.90.0.9/32"})"));
  EXPECT_EQ(Count(log_, "peers: 10.90.0.9/32: not an IP address"), 1u);
  EXPECT_TRUE(Connected());
}

TEST_F(TunnelTable, RunClosesTheDeviceWhenItEnds) {
  copse::testing::FakeHttpServer kestrel;
  const std::string site = Config(1, "10.90.0.2");
  kestrel.Get("/site/config", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("v") == "0") {
      res.set_content(site, "application/json");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.status = 204;
  });
  kestrel.Post("/site/report", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  tamarin::Config cfg;
  cfg.DataDir = dir_.string();
  cfg.Kestrel = kestrel.Url();
  auto a = tamarin::Tamarin::New(cfg, rt_.executor());
  ASSERT_TRUE(a);
  agent_ = *a;  // the same key file: the edge knows this agent
  auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
  auto run = asio::co_spawn(rt_.executor(), agent_->Run(ctx), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return agent_->Tunnel() != nullptr; }));
  const uint16_t port = agent_->Tunnel()->ListenPort();
  EXPECT_TRUE(Connected());
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Closed by Run; its socket is let go as soon as its cancelled waits end.
  EXPECT_TRUE(Eventually([&] { return !PortHeld(port); })) << "Run returned with the device still open";
  kestrel.Stop();
}

}  // namespace
