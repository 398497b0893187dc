// The give-back after a quiet spell comes once the agent's last live work has
// ended, whatever kind it was: a tunnelled stream, a UDP flow, an SMTP session.
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/temp_dir.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "mailegress/auth_failures.hpp"
#include "mailegress/mailegress.hpp"
#include "tamarin/activity.hpp"
#include "tamarin/agent.hpp"
#include "tamarin/tunnel_tcp.hpp"
#include "tamarin/tunnel_udp.hpp"

namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<copse::ByteStream> client, server;
};

asio::awaitable<Pair> ConnectedPair() {
  auto l = *copse::ListenTCP("127.0.0.1:0");
  auto c = co_await copse::DialTCP(copse::Context::Background(), l->Addr().String(), 5s);
  EXPECT_TRUE(c);
  auto s = co_await l->Accept();
  EXPECT_TRUE(s);
  l->Close();
  co_return Pair{*c, *s};
}

TEST(GiveBack, ComesOnceTheLastWorkOfAnyKindHasEnded) {
  copse::Runtime rt{2};
  const copse::testing::TempDir dir("tamarin-giveback");
  tamarin::Config cfg;
  cfg.DataDir = dir.Path().string();
  auto agent = tamarin::Tamarin::New(cfg, rt.executor());
  ASSERT_TRUE(agent) << agent.error().message();

  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> work;  // one piece of work, from its start to its end
  };
  const Case cases[] = {
      {"tunnelled stream", []() -> asio::awaitable<void> {
         auto p = co_await ConnectedPair();  // the edge sends no header
         co_await tamarin::tunnelsrv::handleStream(p.server, {50ms, 1s});
         p.client->Close();
       }},
      {"udp flow", [&]() -> asio::awaitable<void> {
         auto target = *copse::ListenUDP("127.0.0.1:0");  // never answers
         auto now = std::make_shared<copse::Time>(copse::Clock::now());  // the flow's tasks outlive this frame
         auto server = tamarin::UdpServer::New(
             rt.executor(), *copse::ListenUDP("127.0.0.1:0"),
             {{[now] { return *now; }, nullptr},
              [](std::string a) { return copse::DialUDP(copse::Context::Background(), std::move(a)); }});
         const std::string h = R"({"proto":"udp","host":"127.0.0.1","port":)" +
                               std::to_string(target->LocalAddr().port) + "}";
         const std::string d = copse::tunnel::EncodeHeaderFrame(h, "q");
         co_await server->Handle(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()),
                                 {asio::ip::make_address("10.90.0.1"), 4000});
         EXPECT_EQ(co_await server->FlowCount(), 1u);
         *now += 2 * tamarin::kUdpIdle;
         co_await server->Sweep(*now);  // its reply task ends the flow
         target->Close();
       }},
      {"smtp session", [&]() -> asio::awaitable<void> {
         auto p = co_await ConnectedPair();
         p.client->Close();  // the client leaves after the greeting
         // Named: GCC 12 frees a temporary coroutine argument in a co_await twice.
         mailegress::MailSpec spec;
         std::shared_ptr<mailegress::Host> host = *agent;
         auto failures = std::make_shared<mailegress::AuthFailures>("r1", "127.0.0.1:2525", copse::LoopClock::Real(),
                                                                     co_await asio::this_coro::executor);
         co_await mailegress::handleSMTP(p.server, std::move(spec), std::move(host), mailegress::Timers{},
                                         std::move(failures));
       }},
  };
  for (const auto& c : cases) {
    const uint64_t before = tamarin::GiveBacks();
    rt.BlockOn(c.work());
    EXPECT_TRUE(copse::testing::Eventually([&] { return tamarin::GiveBacks() > before; }))
        << "no give-back after the " << c.name << " ended";
  }
}

}  // namespace
