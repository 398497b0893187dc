// The agent end to end, without root: the agent process, kestrel-dev as its
// control server and edge-dev as its edge, all on loopback, with IPv4 and
// IPv6 tunnel addresses and edge endpoints.
#include <openssl/evp.h>

#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

using EdgeE2E = SiteTest;

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

TEST_P(EdgeE2E, StreamsEchoExactlyIncluding64MiB) {
  TcpTarget target(Loopback(), Echo);
  {
    int fd = site_->Stream(site_->TcpHeader(target.port));
    ASSERT_TRUE(SendAll(fd, "hello, site\n"));
    shutdown(fd, SHUT_WR);
    std::string got;
    ASSERT_TRUE(ReadToEnd(fd, got));
    EXPECT_EQ(got, "hello, site\n");
    close(fd);
  }
  // 64 MiB of varied bytes, written while the echo is read back.
  std::string data(64 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  int fd = site_->Stream(site_->TcpHeader(target.port));
  std::thread writer([&] {
    SendAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  got.reserve(data.size());
  EXPECT_TRUE(ReadToEnd(fd, got, 240s));
  writer.join();
  close(fd);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(Sha256(got) == Sha256(data)) << "the echoed bytes differ";
}

TEST_P(EdgeE2E, HalfCloseBothWays) {
  std::string target_got;
  std::atomic<bool> target_done{false};
  // The target answers, ends its side, and still takes what the edge sends.
  TcpTarget target(Loopback(), [&](int c) {
    SendAll(c, "answer");
    shutdown(c, SHUT_WR);
    std::string in;
    ReadToEnd(c, in);
    target_got = in;
    target_done = true;
  });
  int fd = site_->Stream(site_->TcpHeader(target.port));
  std::string got;
  ASSERT_TRUE(ReadExactly(fd, got, 6));
  EXPECT_EQ(got, "answer");
  // The target's end of stream reached the edge while the edge's side is open.
  char b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  ASSERT_TRUE(SendAll(fd, "late bytes"));
  shutdown(fd, SHUT_WR);
  ASSERT_TRUE(Eventually([&] { return target_done.load(); }, 30s));
  EXPECT_EQ(target_got, "late bytes");
  close(fd);
}

TEST_P(EdgeE2E, RefusedStreamsCloseWithoutAByte) {
  // A port nothing listens on: bound, then closed.
  int probe = BindSocket(Loopback(), SOCK_STREAM);
  const int closed_port = BoundPort(probe);
  close(probe);
  TcpTarget target(Loopback(), Echo);
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"refused target", site_->TcpHeader(closed_port)},
      {"TCP in capitals", site_->TcpHeader(target.port, "TCP")},
      {"udp on the tcp port", site_->TcpHeader(target.port, "udp")},
      {"port beyond 16 bits (would reach the target if truncated)",
       R"({"proto":"tcp","host":")" + std::string(Loopback()) + R"(","port":)" + std::to_string(target.port + 65536) + "}"},
      {"not JSON", "proto=tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = site_->Stream(c.header);
    SendAll(fd, "payload that must not arrive");
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, got));
    EXPECT_EQ(got, "");
    close(fd);
  }
  EXPECT_EQ(target.accepted.load(), 0);
}

TEST_P(EdgeE2E, UdpFlowsAnswerTheirOwnEdgeAddress) {
  UdpEcho target(Loopback());
  const std::string h = R"({"proto":"udp","host":")" + std::string(Loopback()) + R"(","port":)" + std::to_string(target.port) + "}";
  Flow one(*site_), two(*site_);
  // A data datagram before any header is dropped; the header's payload is
  // then the first thing the target sees.
  one.Data("too early");
  one.Header(h, "first");
  EXPECT_EQ(one.Reply(), "re:first");
  two.Header(h, "");  // opens the flow, sends nothing
  two.Data("x");
  EXPECT_EQ(two.Reply(), "re:x");
  one.Data("second");
  EXPECT_EQ(one.Reply(), "re:second");
}

TEST_P(EdgeE2E, UdpRefusesOtherProtocols) {
  UdpEcho target(Loopback());
  const std::string host = R"(","host":")" + std::string(Loopback()) + R"(","port":)" + std::to_string(target.port) + "}";
  Flow f(*site_);
  f.Header(R"({"proto":"UDP)" + host, "caps");
  f.Header(R"({"proto":"tcp)" + host, "tcp");
  f.Header(R"({"proto":"udp)" + host, "ok");
  EXPECT_EQ(f.Reply(), "re:ok");  // the refused ones opened no flow and reached nothing
}

TEST_P(EdgeE2E, ConnectedReportedSoonAfterHandshake) {
  const std::string want = R"("connected":["e1"])";
  ASSERT_TRUE(Eventually([&] { return site_->Reports().find(want) != std::string::npos; }, 30s)) << site_->Reports();
  // The change check runs every 3 seconds; allow for a loaded machine.
  EXPECT_LT(Clock::now() - site_->handshake_seen, 10s);
}

TEST_P(EdgeE2E, TunnelAddressMovesAndGoes) {
  TcpTarget target(Loopback(), Echo);
  const std::string b = GetParam()->agent_b;
  const std::string connected = R"("connected":["e1"])", nobody = R"("connected":[])";
  ASSERT_TRUE(Eventually([&] { return site_->Reports().find(connected) != std::string::npos; }, 30s)) << site_->Reports();

  size_t seen = site_->Reports().size();
  site_->SetConfig(2, b);
  ASSERT_TRUE(Eventually([&] { return site_->agent->Err().find("WireGuard up at " + b) != std::string::npos; }, 30s))
      << site_->agent->Err();
  // The new device has the edge as its peer again: a stream through B works,
  // and the edge is reported connected on it.
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    int fd = site_->Stream(site_->TcpHeader(target.port), b);
    SendAll(fd, "via b");
    shutdown(fd, SHUT_WR);
    got.clear();
    ReadToEnd(fd, got, 20s);
    close(fd);
    return got == "via b";
  }, 90s)) << got;
  ASSERT_TRUE(Eventually([&] { return site_->Reports().find(connected, seen) != std::string::npos; }, 30s));

  // No tunnel address: the device goes, none starts, nobody is connected.
  seen = site_->Reports().size();
  site_->SetConfig(3, "");
  ASSERT_TRUE(Eventually([&] { return site_->Reports().find(nobody, seen) != std::string::npos; }, 30s))
      << site_->Reports().substr(seen);
  int fd = site_->Stream(site_->TcpHeader(target.port), b);
  SendAll(fd, "nobody home");
  got.clear();
  ReadToEnd(fd, got, 30s);
  close(fd);
  EXPECT_EQ(got, "");
  const std::string log = site_->agent->Err();
  EXPECT_EQ(log.find("WireGuard up at", log.find("WireGuard up at " + b) + 1), std::string::npos)
      << "no device may start without a tunnel address";
}

INSTANTIATE_TEST_SUITE_P(Families, EdgeE2E, ::testing::Values(&kV4, &kV6),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace edge_e2e
