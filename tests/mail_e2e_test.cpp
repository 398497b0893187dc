// Mail egress end to end: real SMTP clients (swaks, Python's smtplib) hand
// mail to the agent's relays, and edge-dev receives it through the real
// tunnel. The edge's side is checked request by request and byte by byte.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "copse/testing/free_port.hpp"
#include "copse/testing/proc.hpp"
#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

using copse::testing::FreePort;
using nlohmann::json;

// The agent with two relays: "m1" open, "m2" with a login.
class MailSite {
 public:
  MailSite() : site(kV4) {}

  bool Start() {
    if (!site.Start()) return false;
    open_port = FreePort();
    login_port = FreePort();
    std::string cfg = site.ConfigJson(2, kV4.agent_a);
    cfg.pop_back();  // the closing brace
    cfg += R"(,"mailEgress":[{"id":"m1","edgeId":"e1","listen":"127.0.0.1:)" + std::to_string(open_port) +
           R"("},{"id":"m2","edgeId":"e1","listen":"127.0.0.1:)" + std::to_string(login_port) +
           R"(","username":"app","password":"s3cret"}]})";
    WriteFile(site.dir + "/config.json", cfg);
    return Eventually([&] {
      const std::string log = site.agent->Err();
      return log.find("listening on 127.0.0.1:" + std::to_string(login_port)) != std::string::npos &&
             log.find("listening on 127.0.0.1:" + std::to_string(open_port)) != std::string::npos;
    }, 30s);
  }

  // What edge-dev printed since mark, one record per request.
  std::vector<json> EdgeSince(size_t mark) const {
    std::vector<json> out;
    std::istringstream in(site.edge->Out().substr(mark));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("mail: ", 0) == 0) out.push_back(json::parse(line.substr(6)));
    }
    return out;
  }
  // Waits for n "body" requests since mark.
  bool WaitBodies(size_t mark, size_t n) const {
    return Eventually([&] {
      size_t k = 0;
      for (const auto& r : EdgeSince(mark)) k += r.value("op", "") == "body";
      return k >= n;
    }, 30s);
  }

  Site site;
  int open_port = 0, login_port = 0;
};

struct Rcpt {
  std::string egress, from, to;
};

void ExpectTransaction(const std::vector<json>& got, size_t at, const std::vector<Rcpt>& rcpts,
                       const std::string& body) {
  ASSERT_GE(got.size(), at + rcpts.size() + 2);
  for (size_t i = 0; i < rcpts.size(); i++) {
    json want = {{"op", "rcpt"}, {"egress", rcpts[i].egress}};
    if (!rcpts[i].from.empty()) want["from"] = rcpts[i].from;
    want["to"] = rcpts[i].to;
    EXPECT_EQ(got[at + i], want);
  }
  EXPECT_EQ(got[at + rcpts.size()], json({{"op", "data"}}));
  json want_body = {{"op", "body"}};
  if (!body.empty()) want_body["len"] = body.size();
  if (!body.empty()) want_body["body"] = body;
  EXPECT_EQ(got[at + rcpts.size() + 1], want_body);
}

TEST(MailE2E, SwaksAndSmtplibThroughTheTunnel) {
  MailSite m;
  ASSERT_TRUE(m.Start()) << m.site.agent->Err();

  struct SwaksCase {
    std::string name, auth;
    bool login_relay;
  };
  // With --no-data-fixup swaks sends the text as given (dots doubled here,
  // the final dot included) and a CR LF after it.
  const std::string text = "Subject: caf\xc3\xa9 \xe2\x9c\x93\r\n\r\n..one dot\r\n...two dots\r\n8-bit: \xc3\xbc\xc3\x9f\r\nend\r\n.";
  const std::string body = "Subject: caf\xc3\xa9 \xe2\x9c\x93\n\n.one dot\n..two dots\n8-bit: \xc3\xbc\xc3\x9f\nend\n";
  const std::string data_file = m.site.dir + "/swaks.txt";
  WriteFile(data_file, text);
  const SwaksCase cases[] = {
      {"no login", "", false},
      {"AUTH PLAIN", "--auth PLAIN --auth-user app --auth-password s3cret", true},
      {"AUTH LOGIN", "--auth LOGIN --auth-user app --auth-password s3cret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = m.site.edge->Out().size();
    const int port = c.login_relay ? m.login_port : m.open_port;
    auto [rc, out] = tests::RunCommand("timeout 60 swaks --server 127.0.0.1:" + std::to_string(port) +
                         " --from app@site.example --to ops@Example.ORG,dev@example.org --no-data-fixup --data @" +
                         data_file + " " + c.auth);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("<-  250 2.0.0 queued as dev-"), std::string::npos) << out;
    ASSERT_TRUE(m.WaitBodies(mark, 1)) << m.site.edge->Out();
    const std::string egress = c.login_relay ? "m2" : "m1";
    ExpectTransaction(m.EdgeSince(mark), 0,
                      {{egress, "app@site.example", "ops@Example.ORG"}, {egress, "app@site.example", "dev@example.org"}},
                      body);
  }

  {
    SCOPED_TRACE("a wrong password");
    const size_t mark = m.site.edge->Out().size();
    auto [rc, out] = tests::RunCommand("timeout 60 swaks --server 127.0.0.1:" + std::to_string(m.login_port) +
                         " --from a@site.example --to b@example.org --auth PLAIN --auth-user app --auth-password nope");
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("<** 535 5.7.8 authentication failed"), std::string::npos) << out;
    EXPECT_TRUE(m.EdgeSince(mark).empty());
  }

  // smtplib: its PLAIN login (with CR LF text), its LOGIN (asked for without
  // an initial response: the relay ignores one and asks for the username,
  // where smtplib would answer with the password), bytes sent as they are
  // with bare line feeds and a lone CR, and the empty reverse-path.
  const std::string script = R"PY(
import smtplib, sys
port = int(sys.argv[1])
s = smtplib.SMTP("127.0.0.1", port, timeout=60)
s.login("app", "s3cret")
print("plain", s.sendmail("app@site.example", ["one@example.net", "two@Example.NET"],
                          "Subject: crlf\n\n.dot\nend\n"))
s.quit()
s = smtplib.SMTP("127.0.0.1", port, timeout=60)
s.ehlo()
s.user, s.password = "app", "s3cret"
print("login", s.auth("LOGIN", s.auth_login, initial_response_ok=False))
print("raw", s.sendmail("", ["raw@example.net"], b"Subject: lf\n\n.dot\nbare\nlone\rcr \xc3\xa9\r\n"))
print("rcpt", s.mail("a@site.example"), s.rcpt("x@example.net"), s.rcpt("y@example.com"))
s.quit()
)PY";
  WriteFile(m.site.dir + "/client.py", script);
  const size_t mark = m.site.edge->Out().size();
  auto [rc, out] = tests::RunCommand("timeout 60 python3 " + m.site.dir + "/client.py " + std::to_string(m.login_port));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("plain {}"), std::string::npos) << out;
  EXPECT_NE(out.find("login (235, b'2.7.0 authenticated')"), std::string::npos) << out;
  EXPECT_NE(out.find("raw {}"), std::string::npos) << out;
  EXPECT_NE(out.find("(452, b'4.5.3 one destination domain per transaction; send the others separately')"),
            std::string::npos)
      << out;
  ASSERT_TRUE(m.WaitBodies(mark, 2)) << m.site.edge->Out();
  const auto got = m.EdgeSince(mark);
  ExpectTransaction(got, 0, {{"m2", "app@site.example", "one@example.net"}, {"m2", "app@site.example", "two@Example.NET"}},
                    "Subject: crlf\n\n.dot\nend\n");
  ExpectTransaction(got, 4, {{"m2", "", "raw@example.net"}}, "Subject: lf\n\n.dot\nbare\nlone\rcr \xc3\xa9\n");

  // The report names both relays as listening.
  EXPECT_TRUE(Eventually([&] {
    return m.site.Reports().find(R"("mailEgress":{"m1":"","m2":""})") != std::string::npos;
  }, 30s)) << m.site.Reports();
}

TEST(MailE2E, AStoppingAgentClosesRelaysAndSessions) {
  MailSite m;
  ASSERT_TRUE(m.Start()) << m.site.agent->Err();
  // A session in the middle of a transaction, its edge stream open.
  int fd = DialTcp("127.0.0.1", m.open_port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "EHLO x\r\nMAIL FROM:<a@site.example>\r\nRCPT TO:<b@example.org>\r\n");
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, n);
    }
    return got.find("250 2.1.5 ok\r\n") != std::string::npos;
  }, 30s)) << got;

  const auto stop = Clock::now();
  kill(m.site.agent->Pid(), SIGINT);
  EXPECT_EQ(m.site.agent->Exit(20s), std::optional<int>(0));
  EXPECT_LT(Clock::now() - stop, 10s);
  std::string rest;
  EXPECT_TRUE(ReadToEnd(fd, rest, 10s));  // the session's connection ended with the process
  close(fd);
  EXPECT_LT(DialTcp("127.0.0.1", m.open_port), 0);
}

}  // namespace
}  // namespace edge_e2e
