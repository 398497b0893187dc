// Real SMTP clients (Python's smtplib, swaks) against a relay on loopback
// whose edge is scripted: what they are told when the edge drops a stream,
// and what reaches the edge of a message that hides a second one.
#include <cstdio>

#include <gtest/gtest.h>

#include "copse/testing/proc.hpp"
#include "mailegress/testing/smtp_fixture.hpp"

namespace mailegress {
namespace {

using namespace mailegress::testing;

using tests::RunCommand;

const MailSpec kOpen{"m1", "e1", "127.0.0.1:0", "", ""};

// smtplib's sendmail to three recipients, the edge dropping the stream at
// the second: the client learns that the message was not taken (451 for
// DATA), never a 250 that would lose the first.
TEST(SmtpClients, SmtplibIsNeverToldOkForALostRecipient) {
  Relay r(kOpen, {}, [](const EdgeRequest& q) -> std::optional<copse::tunnel::MailReply> {
    if (q.msg.Op == "rcpt" && q.msg.To.starts_with("drop")) return FakeEdge::Drop();
    return FakeEdge::Default(q);
  });
  const std::string script = R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
try:
    print("sent", s.sendmail("a@site.example", ["alice@example.org", "drop@example.org", "bob@example.org"],
                             "Subject: x\r\n\r\nhello\r\n"))
except smtplib.SMTPDataError as e:
    print("data refused", e.smtp_code, e.smtp_error.decode())
print("again", s.sendmail("a@site.example", ["alice@example.org", "bob@example.org"], "Subject: y\r\n\r\nagain\r\n"))
s.quit()
)PY";
  auto [rc, out] = RunCommand("timeout 60 python3 -c '" + script + "' " + std::to_string(r.port));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("data refused 451 4.4.2 lost contact with the edge"), std::string::npos) << out;
  EXPECT_NE(out.find("again {}"), std::string::npos) << out;
  const auto s = r.edge.Streams();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(r.edge.Ops(0), (std::vector<std::string>{"rcpt", "rcpt"}));  // dropped at the second
  EXPECT_EQ(r.edge.Ops(1), (std::vector<std::string>{"rcpt", "rcpt", "data", "body"}));
  EXPECT_EQ(s[1].back().body, "Subject: y\n\nagain\n");
}

// swaks sends its text as given: a bare LF "." LF inside a CR LF message,
// then a whole second transaction. It all stays one message.
TEST(SmtpClients, SwaksCannotSmuggleASecondMessage) {
  Relay r(kOpen);
  const std::string text =
      "Subject: first\r\n\r\nhello\n.\nMAIL FROM:<evil@attacker.example>\r\nRCPT TO:<victim@example.org>\r\nDATA\r\n"
      "From: forged@example.org\r\n\r\nsmuggled\r\n.";
  const std::string file = ::testing::TempDir() + "/smuggle.txt";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  auto [rc, out] = RunCommand("timeout 60 swaks --server 127.0.0.1:" + std::to_string(r.port) +
                       " --from a@site.example --to b@example.org --no-data-fixup --data @" + file);
  EXPECT_EQ(rc, 0) << out;
  const auto s = r.edge.Streams();
  ASSERT_EQ(s.size(), 1u) << out;
  EXPECT_EQ(r.edge.Ops(0), (std::vector<std::string>{"rcpt", "data", "body"}));
  EXPECT_EQ(s[0][2].body,
            "Subject: first\n\nhello\n\nMAIL FROM:<evil@attacker.example>\nRCPT TO:<victim@example.org>\nDATA\n"
            "From: forged@example.org\n\nsmuggled\n");
}

}  // namespace
}  // namespace mailegress
