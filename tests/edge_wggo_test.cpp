// Interoperation with an independent edge: Debian's wireguard-go with the
// kernel's TCP/IP behind its TUN device is the edge, the agent process is
// the other side. The whole test runs in a network namespace of its own
// (unshare), so it reaches nothing but that namespace's loopback and the
// tunnel, and everything it made ends with it.
#include "copse/tunnel/ports.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "tests/wggo_site.hpp"

namespace edge_e2e {
namespace {

constexpr const char* kEdgeIp = "10.91.0.1";
constexpr const char* kAgentIp = "10.91.0.2";

class WireguardGoEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WgGoSite::Enter(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(site_.Start());
  }
  void TearDown() override {
    if (HasFailure() && site_.agent) std::cerr << "--- agent log\n" << site_.agent->Err();
  }

  WgGoSite site_{kEdgeIp, kAgentIp};
};

TEST_F(WireguardGoEdge, TcpStreamThroughPort9111) {
  TcpTarget target("127.0.0.1", Echo);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + (i >> 12));
  // The kernel's TCP in this namespace, routed into wireguard-go's tunnel.
  int fd = DialTcp(kAgentIp, copse::tunnel::kTcpPort);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::thread writer([&] {
    SendAll(fd, R"({"proto":"tcp","host":"127.0.0.1","port":)" + std::to_string(target.port) + "}\n");
    SendAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  EXPECT_TRUE(ReadToEnd(fd, got, 120s));
  writer.join();
  close(fd);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(WireguardGoEdge, UdpFlowThroughPort9112) {
  UdpEcho target("127.0.0.1");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(copse::tunnel::kUdpPort);
  inet_pton(AF_INET, kAgentIp, &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string h = R"({"proto":"udp","host":"127.0.0.1","port":)" + std::to_string(target.port) + "}";
  std::string d = copse::tunnel::EncodeHeaderFrame(h, "ping");
  ASSERT_EQ(send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "no reply through the tunnel";
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), "re:ping");
  std::string more = "\x01" "pong";
  send(fd, more.data(), more.size(), 0);
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), "re:pong");
  close(fd);
}

}  // namespace
}  // namespace edge_e2e
