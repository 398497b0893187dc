// The status endpoint of a running agent with a real tunnel (edge-dev):
// every /metrics line read by Prometheus' own text parser, counters rising
// with traffic, and /status naming the connected edge.
#include <cstdio>
#include <map>

#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

const std::string kVersion = TAMARIN_VERSION;

// Parses a /metrics body with prometheus_client; "name{k=v,...}" -> value.
// Any line the parser refuses fails the run.
constexpr const char* kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in fam.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{s.name}{{{labels}}} {s.value!r}")
)";

class StatusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(kV4);
    site_->agent_args = {"-status-listen", "127.0.0.1:0"};
    ASSERT_TRUE(site_->Start());
    auto addr = site_->agent->After("status: listening on ");
    ASSERT_TRUE(addr);
    port_ = std::atoi(addr->substr(addr->rfind(':') + 1).c_str());
    WriteFile(site_->dir + "/parse.py", kParse);
  }
  void TearDown() override {
    if (HasFailure() && site_) std::cerr << "--- agent log\n" << site_->agent->Err();
    site_.reset();
  }

  // The whole answer to one request.
  std::string get(const std::string& request) {
    int fd = DialTcp("127.0.0.1", port_);
    EXPECT_GE(fd, 0);
    SendAll(fd, request);
    std::string got;
    EXPECT_TRUE(ReadToEnd(fd, got));
    close(fd);
    return got;
  }
  std::string Body(const std::string& path) {
    std::string a = get("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK") << a;
    auto at = a.find("\r\n\r\n");
    return at == std::string::npos ? "" : a.substr(at + 4);
  }
  std::map<std::string, double> Scrape() {
    WriteFile(site_->dir + "/metrics.txt", Body("/metrics"));
    const std::string cmd = "/usr/bin/python3 " + site_->dir + "/parse.py " + site_->dir + "/metrics.txt";
    std::map<std::string, double> out;
    FILE* p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string l(line);
      auto sp = l.rfind(' ');
      out[l.substr(0, sp)] = std::stod(l.substr(sp + 1));
    }
    EXPECT_EQ(p ? pclose(p) : -1, 0) << "prometheus_client refused the page:\n" << ReadFile(site_->dir + "/metrics.txt");
    return out;
  }

  std::unique_ptr<Site> site_;
  int port_ = 0;
};

TEST_F(StatusE2E, CountersRiseWithTunnelTraffic) {
  auto before = Scrape();
  EXPECT_EQ(before["tamarin_build_info{version=" + kVersion + "}"], 1);
  EXPECT_GE(before["tamarin_polls_total{}"], 1);
  EXPECT_EQ(before["tamarin_tunnel_streams_total{}"], 0);

  TcpTarget target(kV4.loopback, Echo);
  const std::string data(1 << 20, 'z');
  int fd = site_->Stream(site_->TcpHeader(target.port));
  std::thread writer([&] {
    SendAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string got;
  EXPECT_TRUE(ReadToEnd(fd, got));
  writer.join();
  close(fd);
  ASSERT_EQ(got.size(), data.size());

  UdpEcho udp(kV4.loopback);
  Flow flow(*site_);
  flow.Header(R"({"proto":"udp","host":"127.0.0.1","port":)" + std::to_string(udp.port) + "}", "ping");
  EXPECT_EQ(flow.Reply(), "re:ping");

  std::map<std::string, double> after;
  // Stream counters move as the stream ends; the per-edge figures with the
  // agent's next connected-edge check.
  EXPECT_TRUE(Eventually([&] {
    after = Scrape();
    return after["tamarin_tunnel_streams_total{}"] == 1 && after["tamarin_tunnel_streams_open{}"] == 0 &&
           after["tamarin_spliced_bytes_total{direction=to_target}"] >= data.size() &&
           after["tamarin_spliced_bytes_total{direction=from_target}"] >= data.size() &&
           after["tamarin_edge_received_bytes_total{edge=e1}"] >
               before["tamarin_edge_received_bytes_total{edge=e1}"] + data.size() &&
           after["tamarin_edge_sent_bytes_total{edge=e1}"] > before["tamarin_edge_sent_bytes_total{edge=e1}"] + data.size();
  }, 60s));
  EXPECT_EQ(after["tamarin_udp_flows_total{}"], 1);
  EXPECT_EQ(after["tamarin_udp_flows_open{}"], 1);
  EXPECT_EQ(after["tamarin_edge_connected{edge=e1}"], 1);
  EXPECT_GE(after["tamarin_edge_last_handshake_age_seconds{edge=e1}"], 0);
  EXPECT_LT(after["tamarin_edge_last_handshake_age_seconds{edge=e1}"], 180);
  EXPECT_GE(after["tamarin_last_poll_success_age_seconds{}"], 0);
  EXPECT_EQ(after["tamarin_poll_failures_total{}"], 0);
  EXPECT_TRUE(after.count("tamarin_packets_dropped_total{reason=wg_inbound_invalid}"));
  EXPECT_TRUE(after.count("tamarin_mail_messages_total{outcome=delivered}"));
}

TEST_F(StatusE2E, StatusNamesTheConnectedEdge) {
  std::string s;
  EXPECT_TRUE(Eventually([&] { return (s = Body("/status")).find(R"("connected":["e1"])") != std::string::npos; }, 60s))
      << s;
  EXPECT_NE(s.find(R"("version":")" + kVersion + "\""), std::string::npos) << s;
  EXPECT_NE(s.find(R"("tunnelIP":"10.90.0.2")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"({"id":"e1","connected":true,"lastHandshake":")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("lastPollError":"")"), std::string::npos) << s;

  // The rest of the protocol, against the same running agent.
  EXPECT_EQ(get("HEAD /metrics HTTP/1.1\r\n\r\n").find("\r\n\r\n") + 4, get("HEAD /metrics HTTP/1.1\r\n\r\n").size());
  EXPECT_EQ(get("POST /status HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(get("GET /debug HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(get("GET / HTTP/1.1\r\n" + std::string(9000, 'a') + "\r\n\r\n").substr(0, 12), "HTTP/1.1 431");
  // A client that sends half a head and stalls holds no slot for long:
  // many of them still leave the endpoint answering once they are cut.
  std::vector<int> stalled;
  for (int i = 0; i < 20; i++) {
    stalled.push_back(DialTcp("127.0.0.1", port_));
    SendAll(stalled.back(), "GET /metrics HTTP/1.1\r\n");
  }
  EXPECT_TRUE(Eventually([&] { return get("GET /status HTTP/1.1\r\n\r\n").substr(0, 12) == "HTTP/1.1 200"; }, 30s));
  for (int fd : stalled) close(fd);
}

}  // namespace
}  // namespace edge_e2e
