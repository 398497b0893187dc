// SMTP sessions over loopback with a scripted edge: the command table,
// login, the recipient rules, the DATA phase and every way the edge or the
// client can fail it.
#include <sodium.h>

#include <array>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_time.hpp"
#include "copse/testing/log_capture.hpp"
#include "mailegress/message.hpp"
#include "mailegress/stats.hpp"
#include "mailegress/testing/smtp_fixture.hpp"

namespace mailegress {
namespace {

using namespace mailegress::testing;
using namespace std::string_literals;

const MailSpec kOpen{"m1", "e1", "127.0.0.1:0", "", ""};
const MailSpec kLogin{"m2", "e1", "127.0.0.1:0", "app", "s3cret"};

// A conversation: each line sent, and the whole reply expected ("<eof>": the
// server closed the connection).
using Script = std::vector<std::pair<std::string, std::string>>;

void Play(Relay& r, const std::string& name, const Script& script) {
  SCOPED_TRACE(name);
  auto c = r.Connect();
  for (const auto& [send, want] : script) {
    EXPECT_EQ(c->Cmd(send), want) << "after " << send;
  }
}

TEST(SmtpSession, CommandTableWithoutLogin) {
  Relay r(kOpen);
  const std::vector<std::pair<std::string, Script>> cases = {
      {"greetings",
       {{"EHLO client.example",
         "250-mail-egress at your service|250-SIZE 52428800|250-8BITMIME|250-SMTPUTF8|250 ENHANCEDSTATUSCODES"},
        {"helo x", "250 mail-egress"},
        {"NOOP", "250 2.0.0 ok"},
        {"VRFY someone", "252 2.5.2 cannot verify, but will accept and attempt delivery"},
        {"expn list", "252 2.5.2 cannot verify, but will accept and attempt delivery"},
        {"STARTTLS", "502 5.5.1 TLS isn't offered: this relay is meant to be reached on this machine"},
        {"noop", "250 2.0.0 ok"},
        {"", "500 5.5.2 command not recognized"},
        {"    ", "500 5.5.2 command not recognized"},
        {"HEL", "500 5.5.2 command not recognized"},
        {"QUIT", "221 2.0.0 bye"},
        {"NOOP", "<eof>"}}},
      // Not needed, so never counted: the fourth still gets 503.
      {"auth not needed",
       {{"AUTH PLAIN " + B64("\0x\0y"s), "503 5.5.1 authentication isn't needed here"},
        {"AUTH LOGIN", "503 5.5.1 authentication isn't needed here"},
        {"AUTH CRAM-MD5", "503 5.5.1 authentication isn't needed here"},
        {"AUTH PLAIN", "503 5.5.1 authentication isn't needed here"},
        {"MAIL FROM:<a@b.example>", "250 2.1.0 ok"}}},
      {"transaction order",
       {{"RCPT TO:<a@b.example>", "503 5.5.1 send MAIL FROM first"},
        {"DATA", "503 5.5.1 need a recipient first"},
        {"mail from:<>", "250 2.1.0 ok"},
        {"MAIL FROM:<x@y.example>", "503 5.5.1 a transaction is already in progress"},
        {"DATA", "503 5.5.1 need a recipient first"},
        {"RSET", "250 2.0.0 ok"},
        {"MAIL FROM: <x@y.example>", "250 2.1.0 ok"}}},
      {"mail syntax",
       {{"MAIL FROM:x@y.example", "501 5.1.7 syntax: MAIL FROM:<address>"},
        {"MAIL FROM:<x@y.example", "501 5.1.7 syntax: MAIL FROM:<address>"},
        {"MAIL TO:<x@y.example>", "501 5.1.7 syntax: MAIL FROM:<address>"},
        {"MAIL", "501 5.1.7 syntax: MAIL FROM:<address>"}}},
      {"size parameter",
       {{"MAIL FROM:<a@b.example> SIZE=52428801", "552 5.3.4 message too large"},
        {"RCPT TO:<c@d.example>", "503 5.5.1 send MAIL FROM first"},
        // Two over-large values, one reply: the next reply is NOOP's.
        {"MAIL FROM:<a@b.example> SIZE=52428801 size=99999999999999999999", "552 5.3.4 message too large"},
        {"NOOP", "250 2.0.0 ok"},
        {"MAIL FROM:<a@b.example> SIZE=52428800 BODY=8BITMIME SMTPUTF8", "250 2.1.0 ok"},
        {"RSET", "250 2.0.0 ok"},
        {"MAIL FROM:<a@b.example> SIZE=lots", "250 2.1.0 ok"}}},
      {"recipient syntax",
       {{"MAIL FROM:<a@b.example>", "250 2.1.0 ok"},
        {"RCPT TO:<>", "501 5.1.3 syntax: RCPT TO:<address>"},
        {"RCPT TO:c@d.example", "501 5.1.3 syntax: RCPT TO:<address>"},
        {"RCPT FROM:<c@d.example>", "501 5.1.3 syntax: RCPT TO:<address>"},
        {"RCPT TO:<nodomain>", "501 5.1.3 bad recipient address"},
        {"RCPT TO:<ends@>", "501 5.1.3 bad recipient address"},
        {"RCPT TO:<@starts.example>", "501 5.1.3 bad recipient address"},
        {"RCPT TO:<x@y@D.example> NOTIFY=NEVER", "250 2.1.5 ok"},
        // EHLO changes nothing: the domain rule still holds the transaction.
        {"EHLO again",
         "250-mail-egress at your service|250-SIZE 52428800|250-8BITMIME|250-SMTPUTF8|250 ENHANCEDSTATUSCODES"},
        {"RCPT TO:<z@d.example>", "250 2.1.5 ok"},
        {"RCPT TO:<z@y.example>", "452 4.5.3 one destination domain per transaction; send the others separately"}}},
  };
  for (const auto& [name, script] : cases) Play(r, name, script);
  // The domain is the text after the last at sign, lower-cased.
  const auto streams = r.edge.Streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back()[0].msg.To, "x@y@D.example");
}

TEST(SmtpSession, Login) {
  Relay r(kLogin);
  const std::string ehlo =
      "250-mail-egress at your service|250-SIZE 52428800|250-8BITMIME|250-SMTPUTF8|250-ENHANCEDSTATUSCODES|250 AUTH "
      "PLAIN LOGIN";
  const std::vector<std::pair<std::string, Script>> cases = {
      {"plain with an authorisation identity",
       {{"EHLO x", ehlo},
        {"MAIL FROM:<a@b.example>", "530 5.7.0 authentication required"},
        {"AUTH PLAIN " + B64("admin\0app\0s3cret"s), "235 2.7.0 authenticated"},
        {"MAIL FROM:<a@b.example>", "250 2.1.0 ok"}}},
      {"plain, empty identity, prompted",
       {{"auth plain", "334 "}, {B64("\0app\0s3cret"s), "235 2.7.0 authenticated"}}},
      {"login ignores an initial response",
       {{"AUTH LOGIN " + B64("app"), "334 VXNlcm5hbWU6"},
        {B64("app"), "334 UGFzc3dvcmQ6"},
        {B64("s3cret"), "235 2.7.0 authenticated"},
        // A later failure is counted but keeps the login.
        {"AUTH PLAIN " + B64("\0app\0wrong"s), "535 5.7.8 authentication failed"},
        {"MAIL FROM:<a@b.example>", "250 2.1.0 ok"}}},
      {"three failures of any kind",
       {{"AUTH PLAIN " + B64("app\0s3cret"s), "535 5.7.8 authentication failed"},  // one NUL only
        {"AUTH CRAM-MD5", "535 5.7.8 authentication failed"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {B64("App"), "334 UGFzc3dvcmQ6"},
        {B64("s3cret"), "535 5.7.8 authentication failed"},
        {"NOOP", "<eof>"}}},
      {"the count is never reset by a success",
       {{"AUTH PLAIN " + B64("\0app\0s3cre"s), "535 5.7.8 authentication failed"},
        {"AUTH PLAIN " + B64("\0app\0s3cret"s), "235 2.7.0 authenticated"},
        {"AUTH PLAIN " + B64("\0app\0s3cretx"s), "535 5.7.8 authentication failed"},
        {"AUTH PLAIN " + B64("\0app\0"s), "535 5.7.8 authentication failed"},
        {"NOOP", "<eof>"}}},
  };
  for (const auto& [name, script] : cases) Play(r, name, script);
}

TEST(SmtpSession, LongLinesAreRefusedAndTheSessionGoesOn) {
  Relay r(kLogin);
  const std::string at_bound = "NOOP " + std::string(kMaxCommandLine - 5, 'x');
  ASSERT_EQ(at_bound.size(), kMaxCommandLine);
  Play(r, "command lines",
       {{at_bound, "250 2.0.0 ok"},
        {at_bound + "x", "500 5.5.2 line too long"},
        {"NOOP " + std::string(4 << 20, 'y'), "500 5.5.2 line too long"},
        {"NOOP", "250 2.0.0 ok"}});
  // An over-long continuation line fails that attempt, and counts.
  const std::string long_b64(kMaxCommandLine + 1, 'A');
  Play(r, "auth continuation lines",
       {{"AUTH PLAIN", "334 "},
        {long_b64, "500 5.5.2 line too long"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {long_b64, "500 5.5.2 line too long"},
        {"NOOP", "250 2.0.0 ok"},
        {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {B64("app"), "334 UGFzc3dvcmQ6"},
        {long_b64, "500 5.5.2 line too long"},
        {"NOOP", "<eof>"}});
}

TEST(SmtpSession, SilentClientIsDisconnectedWithoutAReply) {
  Timers t;
  t.command = 1s;
  Relay r(kOpen, t);
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 ok");
  EXPECT_EQ(c->Line(), "<eof>");
}

// ---- the exchange with the edge --------------------------------------------

// The message outcome counters, to compare before and after.
std::array<uint64_t, 4> Outcomes() {
  const auto& m = SharedMessageCounts();
  return {m.delivered.load(), m.refused.load(), m.too_large.load(), m.failed.load()};
}
std::array<uint64_t, 4> Plus(std::array<uint64_t, 4> a, std::array<uint64_t, 4> d) {
  for (size_t i = 0; i < a.size(); i++) a[i] += d[i];
  return a;
}

TEST(SmtpExchange, MessagesReachTheEdgeAsTheClientMeantThem) {
  const auto before = Outcomes();
  Relay r(kOpen);
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("MAIL FROM:<app@site.example> BODY=8BITMIME"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<Ops@Example.ORG>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<dev@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<x@example.net>"),
            "452 4.5.3 one destination domain per transaction; send the others separately");
  EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  // The final dot and the next command in one write: the command survives.
  c->Send("Subject: caf\xc3\xa9\r\n\r\n..one dot\r\nbare\nlone\rcr\r\n.\r\nNOOP\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 queued as Q1");
  EXPECT_EQ(c->Reply(), "250 2.0.0 ok");
  ASSERT_TRUE(r.edge.WaitClosed(1));  // one stream per transaction

  // The empty reverse-path and the empty message, to an edge on IPv6.
  r.host->SetEdge("e1", "fd00:90::1");
  EXPECT_EQ(c->Cmd("MAIL FROM:<>"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<a@b.example>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  EXPECT_EQ(c->Cmd("."), "250 2.0.0 queued as Q1");
  ASSERT_TRUE(r.edge.WaitClosed(2));

  const auto s = r.edge.Streams();
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(s[0].size(), 4u);
  EXPECT_EQ(s[0][0].line, R"({"op":"rcpt","egress":"m1","from":"app@site.example","to":"Ops@Example.ORG"})");
  EXPECT_EQ(s[0][1].line, R"({"op":"rcpt","egress":"m1","from":"app@site.example","to":"dev@example.org"})");
  EXPECT_EQ(s[0][2].line, R"({"op":"data"})");
  const std::string body = "Subject: caf\xc3\xa9\n\n.one dot\nbare\nlone\rcr\n";
  EXPECT_EQ(s[0][3].line, R"({"op":"body","len":)" + std::to_string(body.size()) + "}");
  EXPECT_EQ(s[0][3].body, body);
  ASSERT_EQ(s[1].size(), 3u);
  EXPECT_EQ(s[1][0].line, R"({"op":"rcpt","egress":"m1","to":"a@b.example"})");
  EXPECT_EQ(s[1][2].line, R"({"op":"body"})");
  EXPECT_EQ(s[1][2].body, "");
  EXPECT_EQ(r.tunnel->Asked(), (std::vector<std::string>{"10.90.0.1:9113", "[fd00:90::1]:9113"}));
  EXPECT_EQ(Outcomes(), Plus(before, {2, 0, 0, 0}));
}

TEST(SmtpExchange, TheEdgeDecidesRecipientsDataAndMessage) {
  const auto before = Outcomes();
  Relay r(kOpen, {}, [](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "rcpt" && q.msg.To.starts_with("nobody")) return copse::tunnel::MailReply{550, "5.1.1 no such\nuser"};
    if (q.msg.Op == "data") return copse::tunnel::MailReply{354, "go"};
    if (q.msg.Op == "body") return copse::tunnel::MailReply{451, "4.3.0 try later"};
    return copse::tunnel::MailReply{250, "ok"};
  });
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  // Refused as the stream's first recipient: that stream is closed...
  EXPECT_EQ(c->Cmd("RCPT TO:<nobody@example.org>"), "550 5.1.1 no such user");
  ASSERT_TRUE(r.edge.WaitClosed(1));
  // ...and the next recipient opens another; a later refusal keeps it.
  EXPECT_EQ(c->Cmd("RCPT TO:<one@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<nobody2@example.org>"), "550 5.1.1 no such user");
  EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  EXPECT_EQ(c->Cmd("hello\r\n."), "451 4.3.0 try later");
  EXPECT_EQ(r.edge.Opened(), 2);
  EXPECT_EQ(r.edge.Ops(1), (std::vector<std::string>{"rcpt", "rcpt", "data", "body"}));

  // The edge refuses DATA: its reply, the transaction over, the stream closed.
  r.edge.SetAnswer([](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "data") return copse::tunnel::MailReply{554, "5.7.1 not today"};
    return copse::tunnel::MailReply{250, "ok"};
  });
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<one@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("DATA"), "554 5.7.1 not today");
  EXPECT_EQ(c->Cmd("DATA"), "503 5.5.1 need a recipient first");
  EXPECT_EQ(c->Cmd("RCPT TO:<one@example.org>"), "503 5.5.1 send MAIL FROM first");
  EXPECT_TRUE(r.edge.WaitClosed(3));
  EXPECT_EQ(Outcomes(), Plus(before, {0, 2, 0, 0}));  // the message and the DATA refused
}

TEST(SmtpExchange, HundredRecipientsAtMost) {
  Relay r(kOpen);
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  std::string all;
  for (int i = 0; i < kMaxRecipients; i++) all += "RCPT TO:<r" + std::to_string(i) + "@example.org>\r\n";
  c->Send(all);  // pipelined
  for (int i = 0; i < kMaxRecipients; i++) ASSERT_EQ(c->Reply(), "250 2.1.5 ok") << i;
  EXPECT_EQ(c->Cmd("RCPT TO:<r100@example.org>"), "452 4.5.3 too many recipients");
  EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  EXPECT_EQ(c->Cmd("x\r\n."), "250 2.0.0 queued as Q1");
  ASSERT_EQ(r.edge.Streams().size(), 1u);
  EXPECT_EQ(r.edge.Streams()[0].size(), size_t(kMaxRecipients) + 2);
}

TEST(SmtpExchange, AnEdgeOutOfReach) {
  Timers t;
  t.dial = 1s;
  Relay r(kOpen, t);
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  r.host->SetTunnel(nullptr);
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "451 4.4.1 the tunnel to the edge isn't up");
  r.host->SetTunnel(r.tunnel);
  r.host->SetEdge("e1", "");
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "451 4.4.1 the tunnel to the edge isn't up");
  r.host->SetEdge("e1", "10.90.0.1");
  r.host->SetTunnel(std::make_shared<LoopbackTunnel>(0));  // never accepts
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "451 4.4.1 can't reach the edge through the tunnel");
  // The transaction is still open, with no stream.
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "503 5.5.1 a transaction is already in progress");
  EXPECT_EQ(c->Cmd("DATA"), "503 5.5.1 need a recipient first");
  r.host->SetTunnel(r.tunnel);
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(r.edge.Opened(), 1);
}

TEST(SmtpExchange, ASilentEdgeCostsOneExchangeDeadline) {
  Timers t;
  t.exchange = 1s;
  std::atomic<bool> silent_rcpt{true};
  std::atomic<const char*> silent_op{""};
  Relay r(kOpen, t, [&](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "rcpt" && silent_rcpt.load()) return std::nullopt;
    if (q.msg.Op == silent_op.load()) return std::nullopt;
    return FakeEdge::Default(q);
  });
  auto c = r.Connect();
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "451 4.4.2 lost contact with the edge");
  ASSERT_TRUE(r.edge.WaitClosed(1));
  silent_rcpt = false;
  // The sender is kept: the next recipient goes out on a new stream.
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  silent_op = "rset";
  EXPECT_EQ(c->Cmd("RSET"), "250 2.0.0 ok");
  ASSERT_TRUE(r.edge.WaitClosed(2));

  silent_op = "data";
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("DATA"), "451 4.4.2 lost contact with the edge");
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "503 5.5.1 send MAIL FROM first");

  silent_op = "body";
  EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  EXPECT_EQ(c->Cmd("text\r\n."), "451 4.4.2 lost contact with the edge while sending");
  EXPECT_TRUE(r.edge.WaitClosed(4));
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 ok");
}

// A message whose decoded text is n bytes: lines of 1023 letters and a line feed.
std::string MessageOf(size_t n, std::string& decoded) {
  decoded.clear();
  decoded.reserve(n);
  const std::string line = std::string(1023, 'm') + "\n";
  while (decoded.size() + line.size() <= n) decoded += line;
  decoded += std::string(n - decoded.size(), '\n');
  std::string wire;
  wire.reserve(n + n / 1024 + 8);
  for (char ch : decoded) {
    if (ch == '\n') wire += '\r';
    wire += ch;
  }
  return wire + ".\r\n";
}

TEST(SmtpExchange, SizeLimitIsExactlyFiftyMebibytes) {
  const auto before = Outcomes();
  Relay r(kOpen);
  auto c = r.Connect();
  for (size_t n : {size_t(kMaxMessage), size_t(kMaxMessage) + 1}) {
    std::string decoded;
    const std::string wire = MessageOf(n, decoded);
    EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
    EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
    EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
    c->Send(wire);
    const bool fits = n == size_t(kMaxMessage);
    EXPECT_EQ(c->Reply(), fits ? "250 2.0.0 queued as Q1" : "552 5.3.4 message too large") << n;
    const auto s = r.edge.Streams();
    ASSERT_EQ(s.size(), fits ? 1u : 2u);
    if (fits) {
      EXPECT_EQ(s[0].back().msg.Len, kMaxMessage);
      EXPECT_TRUE(s[0].back().body == decoded);
    } else {
      EXPECT_EQ(r.edge.Ops(1), (std::vector<std::string>{"rcpt", "data", "rset"}));
    }
  }
  EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 ok");
  EXPECT_EQ(Outcomes(), Plus(before, {1, 0, 1, 0}));
}

TEST(SmtpExchange, AClientThatLeavesMidMessageSendsNothing) {
  Timers t;
  t.message = 1s;
  Relay r(kOpen, t);
  for (bool vanish : {true, false}) {
    SCOPED_TRACE(vanish ? "client disconnects" : "client falls silent");
    auto c = r.Connect();
    EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
    EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
    EXPECT_EQ(c->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
    c->Send("half a message\r\nRCPT TO:<injected@example.org>\r\n");
    if (vanish) {
      c.reset();
    } else {
      // Past the message deadline the session ends: the rest of the text
      // is never taken for commands.
      EXPECT_EQ(c->Line(), "<eof>");
    }
    const int stream = vanish ? 0 : 1;
    ASSERT_TRUE(r.edge.WaitClosed(stream + 1));
    EXPECT_EQ(r.edge.Ops(stream), (std::vector<std::string>{"rcpt", "data"}));
  }
}

TEST(SmtpExchange, AStoppingAgentEndsItsSessionsAtOnce) {
  Relay r(kOpen, {}, [](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "data") return std::nullopt;  // holds the session for its 240 s
    return FakeEdge::Default(q);
  });
  auto idle = r.Connect();
  EXPECT_EQ(idle->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  auto waiting = r.Connect();
  EXPECT_EQ(waiting->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  EXPECT_EQ(waiting->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  waiting->Send("DATA\r\n");
  ASSERT_TRUE(copse::testing::Eventually([&] { return r.edge.Ops(0).size() == 2; }));
  // One more in the middle of its edge dial, to an edge that never accepts.
  auto never = std::make_shared<LoopbackTunnel>(0);
  r.host->SetTunnel(never);
  auto dialling = r.Connect();
  EXPECT_EQ(dialling->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
  dialling->Send("RCPT TO:<b@example.org>\r\n");
  ASSERT_TRUE(copse::testing::Eventually([&] { return never->Asked().size() == 1; }));
  const auto stop = SteadyClock::now();
  r.host->Stop();
  EXPECT_TRUE(idle->ClosedByServer());
  EXPECT_TRUE(waiting->ClosedByServer());
  EXPECT_TRUE(dialling->ClosedByServer());
  EXPECT_TRUE(r.edge.WaitClosed(1));
  EXPECT_LT(SteadyClock::now() - stop, 10s);
}

// The edge stream lost after a recipient was accepted takes that recipient
// with it: the transaction can only fail (451, never a 250 for the message)
// until RSET or a new MAIL; lost before any recipient, it takes nothing.
TEST(SmtpExchange, ARecipientToldOkIsNeverLost) {
  Relay r(kOpen, {}, [](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "rcpt" && q.msg.To.starts_with("drop")) return FakeEdge::Drop();
    return FakeEdge::Default(q);
  });
  const std::string lost = "451 4.4.2 lost contact with the edge";
  const std::vector<std::pair<std::string, Script>> cases = {
      {"later recipients and DATA fail until RSET",
       {{"MAIL FROM:<a@site.example>", "250 2.1.0 ok"},
        {"RCPT TO:<alice@example.org>", "250 2.1.5 ok"},
        {"RCPT TO:<drop@example.org>", lost},
        {"RCPT TO:<bob@example.org>", lost},
        {"RCPT TO:<carol@other.example>", lost},
        {"DATA", lost},
        {"DATA", lost},
        {"RSET", "250 2.0.0 ok"},
        {"MAIL FROM:<a@site.example>", "250 2.1.0 ok"},
        {"RCPT TO:<bob@example.org>", "250 2.1.5 ok"},
        {"DATA", "354 end data with <CR><LF>.<CR><LF>"},
        {"to bob\r\n.", "250 2.0.0 queued as Q1"}}},
      {"a new MAIL starts over",
       {{"MAIL FROM:<a@site.example>", "250 2.1.0 ok"},
        {"RCPT TO:<alice@example.org>", "250 2.1.5 ok"},
        {"RCPT TO:<drop@example.org>", lost},
        {"MAIL FROM:<b@site.example>", "250 2.1.0 ok"},
        {"RCPT TO:<alice@example.org>", "250 2.1.5 ok"},
        {"DATA", "354 end data with <CR><LF>.<CR><LF>"},
        {"to alice\r\n.", "250 2.0.0 queued as Q1"}}},
      {"lost before any recipient: DATA is transient, the next recipient goes on",
       {{"MAIL FROM:<a@site.example>", "250 2.1.0 ok"},
        {"RCPT TO:<drop@example.org>", lost},
        {"DATA", lost},
        {"MAIL FROM:<a@site.example>", "503 5.5.1 a transaction is already in progress"},
        {"RCPT TO:<bob@example.org>", "250 2.1.5 ok"},
        {"DATA", "354 end data with <CR><LF>.<CR><LF>"},
        {"to bob again\r\n.", "250 2.0.0 queued as Q1"}}},
  };
  for (const auto& [name, script] : cases) Play(r, name, script);
  // Each message went on a stream that carried every recipient told 250 for it.
  std::vector<std::pair<std::vector<std::string>, std::string>> sent;
  for (const auto& stream : r.edge.Streams()) {
    std::vector<std::string> to;
    for (const auto& q : stream) {
      if (q.msg.Op == "rcpt") to.push_back(q.msg.To);
      if (q.msg.Op == "body") sent.emplace_back(to, q.body);
    }
  }
  using Sent = std::vector<std::pair<std::vector<std::string>, std::string>>;
  EXPECT_EQ(sent, (Sent{{{"bob@example.org"}, "to bob\n"},
                        {{"alice@example.org"}, "to alice\n"},
                        {{"bob@example.org"}, "to bob again\n"}}));
}

// A dot line between line ends of two kinds is message text: what follows it
// stays in the message however much it looks like another transaction. Both
// consistent forms end the message, and pipelined commands after it are
// commands.
TEST(SmtpExchange, SmugglingStaysInsideTheMessage) {
  Relay r(kOpen);
  const std::string smuggled =
      "MAIL FROM:<evil@attacker.example>\r\nRCPT TO:<victim@example.org>\r\nDATA\r\nFrom: forged\r\n\r\nx\r\n.\r\n";
  const std::string smuggled_text = "MAIL FROM:<evil@attacker.example>\nRCPT TO:<victim@example.org>\nDATA\nFrom: forged\n\nx\n";
  size_t stream = 0;
  for (const std::string data_end : {"\r\n", "\n"}) {
    for (const std::string before : {"\r\n", "\n"}) {
      for (const std::string after : {"\r\n", "\n"}) {
        const bool ends = (before == "\r\n" && after == "\r\n") || (data_end == "\n" && before == "\n" && after == "\n");
        SCOPED_TRACE(::testing::PrintToString("DATA" + data_end + "a" + before + "." + after));
        auto c = r.Connect();
        EXPECT_EQ(c->Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
        EXPECT_EQ(c->Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
        c->Send("DATA" + data_end);
        EXPECT_EQ(c->Reply(), "354 end data with <CR><LF>.<CR><LF>");
        c->Send("a" + before + "." + after + smuggled);
        EXPECT_EQ(c->Reply(), "250 2.0.0 queued as Q1");
        if (ends) {
          // The client ended its message; the rest are its next commands.
          EXPECT_EQ(c->Reply(), "250 2.1.0 ok");
          EXPECT_EQ(c->Reply(), "250 2.1.5 ok");
          EXPECT_EQ(c->Reply(), "354 end data with <CR><LF>.<CR><LF>");
          EXPECT_EQ(c->Reply(), "250 2.0.0 queued as Q1");
        }
        EXPECT_EQ(c->Cmd("NOOP"), "250 2.0.0 ok");
        const auto s = r.edge.Streams();
        ASSERT_EQ(s.size(), stream + (ends ? 2 : 1));
        EXPECT_EQ(s[stream].back().body, ends ? "a\n" : "a\n\n" + smuggled_text);
        stream = s.size();
      }
    }
  }
}

// Failed logins of one relay are answered ten a second at most, across all
// its connections; successes never wait; the failures are counted per relay
// and logged at most once a minute while they go on.
TEST(SmtpSession, FailedLoginsWaitTheirTurnAcrossConnections) {
  copse::testing::FakeTime time;
  Timers t;
  t.clock = time.Clock();
  MailSpec spec = kLogin;
  spec.ID = "paced";
  spec.Listen = "127.0.0.1:2525";  // as the relay's lines name it
  Relay r(spec, t);
  copse::testing::LogCapture log;
  const std::string wrong = "AUTH PLAIN " + B64("\0app\0guess"s) + "\r\n";
  auto a = r.Connect(), b = r.Connect(), c = r.Connect(), ok = r.Connect();
  EXPECT_EQ(a->Cmd("AUTH PLAIN " + B64("\0app\0guess"s)), "535 5.7.8 authentication failed");  // a free slot
  ASSERT_TRUE(time.WaitIdle(1));  // the minute's log line is due
  b->Send(wrong);
  ASSERT_TRUE(time.WaitIdle(2));  // b waits for its slot
  c->Send(wrong);
  ASSERT_TRUE(time.WaitIdle(3));  // and c behind it
  EXPECT_EQ(ok->Cmd("AUTH PLAIN " + B64("\0app\0s3cret"s)), "235 2.7.0 authenticated");
  time.Advance(100ms);
  EXPECT_EQ(b->Reply(), "535 5.7.8 authentication failed");
  ASSERT_TRUE(time.WaitIdle(2));  // c still waits
  time.Advance(100ms);
  EXPECT_EQ(c->Reply(), "535 5.7.8 authentication failed");
  // The next failure waits for the slot after c's.
  a->Send(wrong);
  ASSERT_TRUE(time.WaitIdle(2));
  time.Advance(100ms);
  EXPECT_EQ(a->Reply(), "535 5.7.8 authentication failed");
  ASSERT_TRUE(time.WaitIdle(1));
  EXPECT_TRUE(log.Messages().empty());
  time.Advance(60s);
  ASSERT_TRUE(copse::testing::Eventually([&] { return !log.Messages().empty(); }));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"mail egress 127.0.0.1:2525: 4 failed logins in the last minute"}));
  const auto counts = AuthFailureCounts();
  EXPECT_NE(std::find(counts.begin(), counts.end(), std::pair<std::string, uint64_t>{"paced", 4}), counts.end());
  // A quiet minute logs nothing; the next failure opens a minute of its own.
  ASSERT_TRUE(copse::testing::Eventually([&] { return time.Sleeping() == 0; }));
  EXPECT_EQ(b->Cmd("AUTH PLAIN " + B64("\0app\0guess3"s)), "535 5.7.8 authentication failed");
  ASSERT_TRUE(time.WaitIdle(1));
  time.Advance(60s);
  ASSERT_TRUE(copse::testing::Eventually([&] { return log.Messages().size() == 2; }));
  EXPECT_EQ(log.Messages()[1], "mail egress 127.0.0.1:2525: 1 failed logins in the last minute");
}

// The bytes held for messages are bounded across sessions: DATA while the
// budget is spent (less than a piece left) gets 452 and keeps the
// transaction; a message that would pass the budget is read to its end,
// not sent, and its transaction reset.
TEST(SmtpExchange, MessagesShareABoundedBudget) {
  struct Lowered {
    explicit Lowered(int64_t n) { SharedMessageBudget().SetLimit(n); }
    ~Lowered() { SharedMessageBudget().SetLimit(kMessageBudget); }
  } lowered(MessageBody::kFirst + MessageBody::kPiece + MessageBody::kPiece / 2);
  const auto before = Outcomes();
  const uint64_t no_storage = SharedMessageCounts().no_storage.load();
  Relay r(kOpen);
  auto start = [&](Client& c) {
    EXPECT_EQ(c.Cmd("MAIL FROM:<a@site.example>"), "250 2.1.0 ok");
    EXPECT_EQ(c.Cmd("RCPT TO:<b@example.org>"), "250 2.1.5 ok");
  };
  const std::string line = std::string(1000, 'x') + "\r\n";
  auto text = [&](size_t lines) {
    std::string out;
    for (size_t i = 0; i < lines; i++) out += line;
    return out;
  };
  auto big = r.Connect(), other = r.Connect();
  start(*big);
  EXPECT_EQ(big->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  big->Send(text(100));  // the first piece and a mapped one: half a piece is left
  ASSERT_TRUE(copse::testing::Eventually([] {
    return SharedMessageBudget().Held() == int64_t(MessageBody::kFirst + MessageBody::kPiece);
  }));
  start(*other);
  EXPECT_EQ(other->Cmd("DATA"), "452 4.3.1 insufficient system storage");
  EXPECT_EQ(other->Cmd("RCPT TO:<c@example.org>"), "250 2.1.5 ok");  // the transaction stays
  big->Send(".\r\n");
  EXPECT_EQ(big->Reply(), "250 2.0.0 queued as Q1");
  ASSERT_TRUE(copse::testing::Eventually([] { return SharedMessageBudget().Held() == 0; }));
  EXPECT_EQ(other->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  EXPECT_EQ(other->Cmd("small\r\n."), "250 2.0.0 queued as Q1");

  // A message under way finds the budget too small: read to its end, then 452.
  SharedMessageBudget().SetLimit(MessageBody::kFirst + MessageBody::kPiece);
  start(*big);
  EXPECT_EQ(big->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  big->Send(text(40));  // the first piece only
  ASSERT_TRUE(copse::testing::Eventually([] { return SharedMessageBudget().Held() == int64_t(MessageBody::kFirst); }));
  start(*other);
  EXPECT_EQ(other->Cmd("DATA"), "354 end data with <CR><LF>.<CR><LF>");
  other->Send(text(200) + "RCPT TO:<not-a-command@example.org>\r\n.\r\n");
  EXPECT_EQ(other->Reply(), "452 4.3.1 insufficient system storage");
  EXPECT_EQ(other->Cmd("RCPT TO:<c@example.org>"), "503 5.5.1 send MAIL FROM first");
  EXPECT_EQ(other->Cmd("NOOP"), "250 2.0.0 ok");
  EXPECT_EQ(big->Cmd("."), "250 2.0.0 queued as Q1");
  ASSERT_TRUE(copse::testing::Eventually([] { return SharedMessageBudget().Held() == 0; }));
  const auto s = r.edge.Streams();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(r.edge.Ops(3), (std::vector<std::string>{"rcpt", "data", "rset"}));
  EXPECT_EQ(Outcomes(), Plus(before, {3, 0, 0, 0}));
  EXPECT_EQ(SharedMessageCounts().no_storage.load(), no_storage + 1);
}

}  // namespace
}  // namespace mailegress
