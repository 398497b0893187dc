// The mail exchange served by edge-dev on port 9113 of its tunnel address,
// reached as the agent reaches it: through our own device, dialled inside
// the tunnel.
#include "copse/base/runtime.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/bufio.hpp"
#include "copse/testing/temp_dir.hpp"
#include "copse/tunnel/mail.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/wg/device.hpp"
#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

TEST(EdgeMail, AnswersEachRequestAndLogsTheExchange) {
  const copse::testing::TempDir tmp("tamarin-mail");
  const std::string dir = tmp.Path().string();
  const std::string our_key = *copse::wg::GenerateKey(), edge_key = *copse::wg::GenerateKey();
  Proc edge({BinDir() + "/edge-dev", "-key", edge_key, "-addr", "10.90.0.1", "-peer", *copse::wg::PublicKey(our_key),
             "-peer-ip", "10.90.0.2", "-listen", "0", "serve-mail"},
            dir, "edge");
  std::optional<std::string> port;
  ASSERT_TRUE(Eventually([&] { return (port = edge.After("WireGuard UDP port ")).has_value(); }, 30s)) << edge.Err();

  copse::Runtime rt{2};
  auto dev = copse::wg::Device::New(rt.executor(), our_key, asio::ip::make_address("10.90.0.2"), 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto set = rt.BlockOn((*dev)->SetPeers(
      {{*copse::wg::PublicKey(edge_key), "10.90.0.1", "127.0.0.1:" + std::to_string(std::atoi(port->c_str()))}}));
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(Eventually([&] { return !(*dev)->Handshakes().empty(); }, 30s)) << edge.Err();

  struct Exchange {
    std::string request, body;
    int64_t code;
  };
  const std::vector<Exchange> script = {
      {R"({"op":"rcpt","egress":"m1","from":"app@site.example","to":"Ops@Example.org"})", "", 250},
      {R"({"op":"data"})", "", 354},
      {R"({"op":"body","len":12})", "hello\n.world", 250},
      {R"({"op":"rset"})", "", 250},
  };
  auto codes = rt.BlockOn([](std::shared_ptr<copse::wg::Device> dev,
                             std::vector<Exchange> script) -> asio::awaitable<std::vector<int64_t>> {
    std::vector<int64_t> got;
    auto [ctx, cancel] = copse::Context::WithTimeout(copse::Context::Background(), 12s);
    auto s = co_await dev->DialContext(ctx, "tcp", copse::JoinHostPort("10.90.0.1", int64_t{copse::tunnel::kMailPort}));
    cancel();
    if (!s) co_return got;
    copse::BufferedReader r(*s, 4096);
    for (const auto& x : script) {
      std::string out = x.request + "\n" + x.body;
      if (!co_await (*s)->WriteAll(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()))) break;
      auto line = co_await r.ReadLine(4096);
      if (!line) break;
      auto reply = copse::json::Decode<copse::tunnel::MailReply>(*line);
      got.push_back(reply ? reply->Code : -1);
    }
    (*s)->Close();
    co_return got;
  }(*dev, script));
  EXPECT_EQ(codes, (std::vector<int64_t>{250, 354, 250, 250}));
  ASSERT_TRUE(Eventually([&] { return edge.Out().find(R"("op":"rset")") != std::string::npos; }, 30s)) << edge.Out();
  const std::string log = edge.Out();
  EXPECT_NE(log.find(R"(mail: {"op":"rcpt","egress":"m1","from":"app@site.example","to":"Ops@Example.org"})"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("len":12,"body":"hello\n.world")"), std::string::npos) << log;
  (*dev)->Close();
  edge.Stop();
}

// Without the agent's address its clients' streams and flows had nowhere to
// go (0.0.0.0) and ended silently with status 0.
TEST(EdgeDev, ServeNeedsTheAgentAddress) {
  const copse::testing::TempDir tmp("tamarin-edge");
  const std::string dir = tmp.Path().string();
  const std::string key = *copse::wg::GenerateKey();
  Proc edge({BinDir() + "/edge-dev", "-key", key, "-addr", "10.90.0.1", "-peer", *copse::wg::PublicKey(key),
             "-listen", "0", "-control", "127.0.0.1:0", "serve"},
            dir, "edge");
  EXPECT_EQ(edge.Exit(), 2);
  EXPECT_NE(edge.Err().find("needs -key (or -key-file), -addr, -peer and -peer-ip"), std::string::npos) << edge.Err();
}

}  // namespace
}  // namespace edge_e2e
