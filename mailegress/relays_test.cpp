// Reconciling the running relays with each configured list: what is kept,
// restarted, started and stopped, what is logged, and what the status says.
#include <netdb.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/log_capture.hpp"
#include "mailegress/testing/smtp_fixture.hpp"

namespace mailegress {
namespace {

using namespace mailegress::testing;
using namespace std::string_literals;
using Status = std::map<std::string, std::string>;

std::string Plain(const std::string& user, const std::string& pass) {
  const std::string s = "\0"s + user + "\0"s + pass;
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return "AUTH PLAIN " + out;
}

struct Agent {
  Agent() : relays(rt.executor(), host) {}
  ~Agent() {
    relays.CloseAll();
    host->Stop();
  }
  // The messages logged by one syncMail call.
  std::vector<std::string> Sync(const std::vector<MailSpec>& specs) {
    copse::testing::LogCapture log;
    relays.syncMail(specs, rt.BlockOn(LookupListen(host->RunContext(), specs)));
    return log.Messages();
  }
  std::unique_ptr<Client> Connect(int port) {
    auto c = std::make_unique<Client>(port);
    if (!c->Ok()) return nullptr;
    EXPECT_EQ(c->Line(), "220 mail-egress ESMTP ready");
    return c;
  }

  copse::Runtime rt{2};
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Relays relays;
};

MailSpec Spec(const std::string& id, int port, const std::string& user = "", const std::string& pass = "") {
  return {id, "e1", "127.0.0.1:" + std::to_string(port), user, pass};
}

TEST(Relays, TheSameListTwiceChangesNothing) {
  Agent a;
  const int port = FreePort();
  const std::vector<MailSpec> list = {Spec("r1", port), {"bad", "e1", "127.0.0.1:notaport", "", ""}};
  const auto first = a.Sync(list);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_NE(std::find(first.begin(), first.end(),
                      "mail egress relay listening on 127.0.0.1:" + std::to_string(port) + " (via edge e1)"),
            first.end());
  auto before = a.Connect(port);
  ASSERT_TRUE(before);
  // Only the relay that failed to listen is tried (and logged) again.
  const auto second = a.Sync(list);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].starts_with("mail egress 127.0.0.1:notaport: ")) << second[0];
  EXPECT_EQ(before->Cmd("NOOP"), "250 2.0.0 ok");
  EXPECT_TRUE(a.Connect(port));
  const auto st = a.relays.mailStatus();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st.at("r1"), "");
  EXPECT_EQ(st.at("bad"), second[0].substr(std::string("mail egress 127.0.0.1:notaport: ").size()));
}

TEST(Relays, ChangedCredentialsRestartTheRelayButNotItsSessions) {
  Agent a;
  const int port = FreePort();
  a.Sync({Spec("r1", port, "app", "old")});
  auto before = a.Connect(port);
  ASSERT_TRUE(before);
  const auto logged = a.Sync({Spec("r1", port, "app", "new")});
  EXPECT_EQ(logged, (std::vector<std::string>{"mail egress relay listening on 127.0.0.1:" + std::to_string(port) +
                                              " (via edge e1)"}));
  EXPECT_EQ(before->Cmd(Plain("app", "new")), "535 5.7.8 authentication failed");
  EXPECT_EQ(before->Cmd(Plain("app", "old")), "235 2.7.0 authenticated");
  auto after = a.Connect(port);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Cmd(Plain("app", "old")), "535 5.7.8 authentication failed");
  EXPECT_EQ(after->Cmd(Plain("app", "new")), "235 2.7.0 authenticated");
  EXPECT_EQ(a.relays.mailStatus(), (Status{{"r1", ""}}));
}

TEST(Relays, TwoRelaysOnOneAddress) {
  Agent a;
  const int port = FreePort();
  a.Sync({Spec("r1", port), Spec("r2", port, "app", "pw")});
  auto st = a.relays.mailStatus();
  ASSERT_EQ(st.size(), 2u);
  const std::string listening = st["r1"].empty() ? "r1" : "r2";
  const std::string other = listening == "r1" ? "r2" : "r1";
  EXPECT_EQ(st[listening], "");
  EXPECT_NE(st[other], "");
  EXPECT_NE(st[other].find("in use"), std::string::npos) << st[other];
  // Without the one that listens, the other starts in the same call.
  a.Sync({listening == "r1" ? Spec("r2", port, "app", "pw") : Spec("r1", port)});
  EXPECT_EQ(a.relays.mailStatus(), (Status{{other, ""}}));
  auto c = a.Connect(port);
  ASSERT_TRUE(c);
  const bool has_login = c->Cmd("EHLO x").find("AUTH PLAIN LOGIN") != std::string::npos;
  EXPECT_EQ(has_login, other == "r2");
}

TEST(Relays, RemovedRelaysStopAndLeaveTheStatus) {
  Agent a;
  const int p1 = FreePort(), p2 = FreePort();
  // Of two specs with one id, the last runs.
  a.Sync({Spec("r1", p1), Spec("r1", p2), {"bad", "e1", "256.0.0.1:25", "", ""}});
  EXPECT_FALSE(a.Connect(p1));
  auto kept = a.Connect(p2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(a.relays.mailStatus().size(), 2u);
  EXPECT_EQ(a.Sync({}), std::vector<std::string>{});
  EXPECT_EQ(a.relays.mailStatus(), Status{});
  EXPECT_FALSE(a.Connect(p2));
  // A session accepted before goes on.
  EXPECT_EQ(kept->Cmd("NOOP"), "250 2.0.0 ok");
}

TEST(Relays, CloseAllStopsListeningOnly) {
  Agent a;
  const int port = FreePort();
  a.Sync({Spec("r1", port)});
  auto c = a.Connect(port);
  ASSERT_TRUE(c);
  a.relays.CloseAll();
  EXPECT_TRUE(copse::testing::Eventually([&] { return !a.Connect(port); }));
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 ok");
}

// A listen address with a host name listens on the name's first IPv4
// address (else its first); a name that does not resolve fails like a bad
// address: in the status and the log, and tried again at the next list.
TEST(Relays, AListenNameIsLookedUp) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) GTEST_SKIP() << "this machine's name " << name << " does not resolve";
  std::string want;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, a, text, sizeof text);
    if (want.empty() || ai->ai_family == AF_INET) want = text;
    if (ai->ai_family == AF_INET) break;
  }
  ::freeaddrinfo(res);

  Agent a;
  const int port = FreePort();
  const std::string listen = std::string(name) + ":" + std::to_string(port);
  const std::string nowhere = "no-such-host.invalid:" + std::to_string(port);
  const std::string lookup_failed = "listen tcp " + nowhere + ": lookup no-such-host.invalid: no such host";
  const std::vector<MailSpec> list = {{"named", "e1", listen, "", ""}, {"nowhere", "e1", nowhere, "", ""}};
  EXPECT_EQ(a.Sync(list), (std::vector<std::string>{"mail egress relay listening on " + listen + " (via edge e1)",
                                                     "mail egress " + nowhere + ": " + lookup_failed}));
  EXPECT_EQ(a.relays.mailStatus(), (Status{{"named", ""}, {"nowhere", lookup_failed}}));
  const int fd = edge_e2e::DialTcp(want, port);
  ASSERT_GE(fd, 0) << want;
  EXPECT_EQ(ReadByte(fd, kLimit), '2');  // the greeting
  ::close(fd);
  EXPECT_EQ(a.Sync(list), (std::vector<std::string>{"mail egress " + nowhere + ": " + lookup_failed}));
}

}  // namespace
}  // namespace mailegress
