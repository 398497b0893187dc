// Interoperation with an independent edge: Debian's wireguard-go with the
// kernel's TCP/IP behind its TUN device is the edge, the agent process is
// the other side. The whole test runs in a network namespace of its own
// (unshare), so it reaches nothing but that namespace's loopback and the
// tunnel, and everything it made ends with it.
#include <sched.h>

#include "copse/testing/temp_dir.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

std::pair<bool, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {false, "popen failed"};
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  return {pclose(f) == 0, out};
}

constexpr const char* kEdgeIp = "10.91.0.1";
constexpr const char* kAgentIp = "10.91.0.2";

class WireguardGoEdge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root (a network namespace and a TUN device)";
    } else if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0) {
      skip_ = "needs wireguard-go and wg (apt-get install wireguard-go wireguard-tools)";
    } else if (unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("cannot make a network namespace: ") + strerror(errno);
    } else {
      Sh("ip link set lo up");
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    mkdir((dir_ + "/data").c_str(), 0700);
    const std::string agent_key = *copse::wg::GenerateKey(), edge_key = *copse::wg::GenerateKey();
    WriteFile(dir_ + "/data/wg.key", agent_key + "\n");
    WriteFile(dir_ + "/edge.key", edge_key + "\n");
    int probe = BindSocket("127.0.0.1", SOCK_DGRAM);
    const int edge_port = BoundPort(probe);
    close(probe);

    // wireguard-go's control sockets share one folder across namespaces: a unique name.
    ifname_ = "wgtm" + std::to_string(getpid() % 100000);
    setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
    wggo_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/wireguard-go", "-f", ifname_}, dir_, "wggo");
    ASSERT_TRUE(Eventually([&] { return access(("/var/run/wireguard/" + ifname_ + ".sock").c_str(), F_OK) == 0; }, 30s))
        << wggo_->Err();
    for (const std::string& cmd : {
             "wg set " + ifname_ + " private-key " + dir_ + "/edge.key listen-port " + std::to_string(edge_port) +
                 " peer " + *copse::wg::PublicKey(agent_key) + " allowed-ips " + kAgentIp + "/32",
             "ip addr add " + std::string(kEdgeIp) + "/24 dev " + ifname_,
             "ip link set " + ifname_ + " mtu 1280 up",
         }) {
      auto [ok, out] = Sh(cmd);
      ASSERT_TRUE(ok) << cmd << ": " << out;
    }

    WriteFile(dir_ + "/config.json",
              std::string(R"({"version":1,"tunnelIp":")") + kAgentIp + R"(","edges":[{"id":"wg","publicKey":")" +
                  *copse::wg::PublicKey(edge_key) + R"(","ip":")" + kEdgeIp + R"(","endpoint":"127.0.0.1:)" +
                  std::to_string(edge_port) + R"("}]})");
    kestrel_ = std::make_unique<Proc>(std::vector<std::string>{BinDir() + "/kestrel-dev", "-listen", "127.0.0.1:0",
                                                               "-token", "t", "-config", dir_ + "/config.json"},
                                      dir_, "kestrel");
    std::optional<std::string> url;
    ASSERT_TRUE(Eventually([&] { return (url = kestrel_->After("listening on ", false)).has_value(); }, 30s));
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{BinDir() + "/tamarin", "-kestrel", *url, "-token", "t", "-data", dir_ + "/data"},
        dir_, "agent");
    // The agent initiates: wireguard-go knows no endpoint for it.
    ASSERT_TRUE(Eventually([&] {
      auto [ok, out] = Sh("wg show " + ifname_ + " latest-handshakes");
      auto tab = out.find('\t');
      return ok && tab != std::string::npos && std::atoll(out.c_str() + tab + 1) > 0;
    }, 60s)) << "no handshake with wireguard-go\n" << agent_->Err();
  }
  void TearDown() override {
    if (HasFailure() && agent_) std::cerr << "--- agent log\n" << agent_->Err();
    agent_.reset();
    if (kestrel_) kestrel_->Stop(0ms);
    kestrel_.reset();
    wggo_.reset();
  }

  static inline std::string skip_;
  const copse::testing::TempDir tmp_{"tamarin-wggo"};
  const std::string dir_ = tmp_.Path().string();
  std::string ifname_;
  std::unique_ptr<Proc> wggo_, kestrel_, agent_;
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
