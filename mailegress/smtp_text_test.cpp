// The dialect's text rules and the message decoder, case by case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mailegress/message.hpp"
#include "mailegress/smtp_text.hpp"

namespace mailegress {
namespace {

using namespace std::string_literals;

TEST(Angle, SplitsAddressAndRest) {
  struct Case {
    std::string arg, prefix;
    bool ok;
    std::string address, rest;
  };
  const Case cases[] = {
      {"FROM:<a@b>", "FROM:", true, "a@b", ""},
      {"from:<>", "FROM:", true, "", ""},
      {"FROM: <a@b>  SIZE=10 BODY=8BITMIME ", "FROM:", true, "a@b", "SIZE=10 BODY=8BITMIME"},
      {"TO:<a@b>junk", "TO:", true, "a@b", "junk"},
      {"TO:<a>b>", "TO:", true, "a", "b>"},
      {"FROM:a@b", "FROM:", false, "", ""},
      {"FROM:<a@b", "FROM:", false, "", ""},
      {"FROM:", "FROM:", false, "", ""},
      {"FRO", "FROM:", false, "", ""},
      {"TO:<a@b>", "FROM:", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto p = angle(c.arg, c.prefix);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->rest, c.rest);
  }
}

TEST(SizeOver, ReadsEverySizeParameter) {
  struct Case {
    std::string rest;
    bool over;
  };
  const Case cases[] = {
      {"", false},
      {"SIZE=52428800", false},
      {"size=52428801", true},
      {"BODY=8BITMIME SIZE=abc", false},  // not a number counts as 0
      {"SIZE=", false},
      {"SIZE=-5", false},
      {"SIZE=+52428801", true},
      {"SIZE=99999999999999999999", true},  // beyond 64 bits
      {"SIZE=-99999999999999999999", true},
      {"SIZE=1 SIZE=52428801", true},
      {"XSIZE=99999999999", false},
      {"SMTPUTF8\tSize=9223372036854775807", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeOver(c.rest, 52428800), c.over) << c.rest;
}

TEST(DecodeBase64, KeepsWhatCameBeforeAFault) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"AGFwcABzM2NyZXQ=", "\0app\0s3cret"s},
      {"YWJj!!!!", "abc"},
      {"YWJjZA", "abc"},      // the unpadded last group is dropped
      {"YQ==YWJj", "a"},      // padding ends the text
      {"YW=j", ""},
      {"VXNlcm5hbWU6", "Username:"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

TEST(PlainCredentials, NeedsExactlyThreeParts) {
  struct Case {
    std::string decoded;
    bool ok;
    std::string user, pass;
  };
  const Case cases[] = {
      {"admin\0app\0s3cret"s, true, "app", "s3cret"},
      {"\0app\0s3cret"s, true, "app", "s3cret"},
      {"\0\0"s, true, "", ""},
      {"app\0s3cret"s, false, "", ""},
      {"a\0b\0c\0d"s, false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = PlainCredentials(c.decoded);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->username, c.user);
    EXPECT_EQ(r->password, c.pass);
  }
}

TEST(CredentialsMatch, BothFieldsByteForByte) {
  struct Case {
    Credentials given;
    bool ok;
  };
  const Case cases[] = {
      {{"app", "s3cret"}, true},  {{"App", "s3cret"}, false}, {{"app", "s3cre"}, false},
      {{"app", "s3cret\0"s}, false}, {{"", ""}, false},       {{"app", "s3cret" + std::string(1000, 'x')}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialsMatch(c.given, "app", "s3cret"), c.ok) << c.given.username;
}

// The decoded message and how many bytes were taken, fed in pieces of step
// bytes after a DATA line ended with CR LF (crlf) or a bare LF.
std::pair<std::string, size_t> Decode(const std::string& in, size_t step, bool* done = nullptr, bool crlf = true) {
  MessageBody body(1 << 20);
  DotDecoder d(crlf);
  size_t off = 0;
  while (off < in.size() && !d.Done()) {
    off += d.Feed({reinterpret_cast<const uint8_t*>(in.data()) + off, std::min(step, in.size() - off)}, body);
  }
  if (done) *done = d.Done();
  return {body.Joined(), off};
}

TEST(DotDecoder, UnstuffsAndEndsAtTheDotLine) {
  struct Case {
    std::string in, out;
    size_t used;  // bytes taken: the rest belongs to the next command
    bool crlf = true;
  };
  const Case cases[] = {
      {".\r\n", "", 3},
      {".\n", "", 2, false},
      {"a\r\nb\r\n.\r\nQUIT\r\n", "a\nb\n", 9},
      {"..leading\r\n...\r\n.\r\n", ".leading\n..\n", 19},
      {"bare\nlf\n.\n", "bare\nlf\n", 10, false},
      {"lone\rcr\r\r\n.\r\n", "lone\rcr\r\n", 13},
      {".x\r\n.\r\n", "x\n", 7},
      {".\rx\r\n.\r\n", "\rx\n", 8},
      {"a.\r\n.\r\n", "a.\n", 7},
      {"a\r\n. \r\n.\r\n", "a\n \n", 10},
      {"\xc3\xa9t\xc3\xa9\r\n.\r\n", "\xc3\xa9t\xc3\xa9\n", 10},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}}) {
      bool done = false;
      auto [out, used] = Decode(c.in, step, &done, c.crlf);
      EXPECT_TRUE(done) << c.in << " step " << step;
      EXPECT_EQ(out, c.out) << c.in << " step " << step;
      EXPECT_EQ(used, c.used) << c.in << " step " << step;
    }
  }
  // Without the dot line the message is not over.
  for (const std::string open : {"", "a\r\n", "a\r\n.", "a\r\n.\r", "a\r\n..\r\n"}) {
    bool done = true;
    Decode(open, 1, &done);
    EXPECT_FALSE(done) << open;
  }
}

// The message ends only at CR LF "." CR LF, or at LF "." LF while every line
// end so far (the DATA line's included) was a bare LF. Every other dot line
// is text, so a second transaction hidden behind it stays inside the message.
TEST(DotDecoder, EndsOnlyWhereEveryServerWouldSmuggling) {
  const std::string smuggled = "MAIL FROM:<evil@attacker.example>\r\nRCPT TO:<v@example.org>\r\nDATA\r\n";
  const std::string smuggled_text = "MAIL FROM:<evil@attacker.example>\nRCPT TO:<v@example.org>\nDATA\n";
  struct Case {
    bool data_crlf;      // how the DATA line ended
    std::string before;  // the text and line end before the dot line ("" right after DATA)
    std::string dot;     // the dot line
    bool ends;
    std::string out;  // the message when the dot line ends it
  };
  const Case cases[] = {
      // Both consistent forms end it.
      {true, "a\r\n", ".\r\n", true, "a\n"},
      {true, "", ".\r\n", true, ""},
      {false, "a\n", ".\n", true, "a\n"},
      {false, "", ".\n", true, ""},
      {false, "a\nb\n", ".\n", true, "a\nb\n"},
      // CR LF "." CR LF ends it even after bare LFs.
      {false, "a\r\n", ".\r\n", true, "a\n"},
      {false, "a\nb\r\n", ".\r\n", true, "a\nb\n"},
      // Every mixed sequence is text.
      {true, "a\n", ".\n", false, ""},
      {true, "a\n", ".\r\n", false, ""},
      {true, "a\r\n", ".\n", false, ""},
      {true, "", ".\n", false, ""},
      {false, "", ".\r\n", false, ""},
      {false, "a\n", ".\r\n", false, ""},
      {false, "a\r\n", ".\n", false, ""},
      // A bare LF "." LF after any CR LF, however far back.
      {false, "a\r\nb\n", ".\n", false, ""},
      {true, "a\nb\n", ".\n", false, ""},
  };
  for (const auto& c : cases) {
    const std::string in = c.before + c.dot + smuggled + ".\r\n";
    const std::string trace = (c.data_crlf ? "DATA<CR><LF> " : "DATA<LF> ") + ::testing::PrintToString(c.before + c.dot);
    for (size_t step : {size_t{1}, size_t{4096}}) {
      bool done = false;
      auto [out, used] = Decode(in, step, &done, c.data_crlf);
      ASSERT_TRUE(done) << trace;
      if (c.ends) {
        EXPECT_EQ(out, c.out) << trace;
        EXPECT_EQ(used, c.before.size() + c.dot.size()) << trace;
      } else {
        // The dot line stays as text (its dot removed), and so does all
        // that follows, up to the real end.
        std::string lines;
        for (char ch : c.before) {
          if (ch != '\r') lines += ch;
        }
        EXPECT_EQ(out, lines + "\n" + smuggled_text) << trace;
        EXPECT_EQ(used, in.size()) << trace;
      }
    }
  }
}

TEST(MessageBody, KeepsOneByteBeyondTheLimitInBoundedPieces) {
  const int64_t limit = 3 * MessageBody::kPiece;
  MessageBody b(limit);
  std::string want;
  for (int i = 0; want.size() < size_t(limit) + 1; i++) {
    const std::string chunk(1000 + i * 997, char('a' + i % 26));
    b.Append(chunk);
    want += chunk;
  }
  want.resize(size_t(limit) + 1);
  b.Append("more");
  EXPECT_EQ(b.Size(), limit + 1);
  EXPECT_TRUE(b.Over());
  EXPECT_TRUE(b.Joined() == want);
  std::string got;
  for (; !b.Front().empty(); b.DropFront()) {
    EXPECT_LE(b.Front().size(), MessageBody::kPiece);
    got += b.Front();
  }
  EXPECT_TRUE(got == want);
  EXPECT_EQ(b.Size(), limit + 1);  // dropping keeps the count

  MessageBody exact(10);
  exact.Append("0123456789");
  EXPECT_FALSE(exact.Over());
  exact.Append("a");
  EXPECT_TRUE(exact.Over());
  exact.Append("bcd");
  EXPECT_EQ(exact.Joined(), "0123456789a");
}

// Bodies draw their pieces' room from a shared budget and give it back as
// pieces are dropped; one that finds no room lets go of all it holds and
// keeps nothing more, while it still counts what came.
TEST(MessageBody, DrawsOnASharedBudget) {
  const int64_t first = MessageBody::kFirst;
  MessageBudget budget(first + MessageBody::kPiece);
  auto a = std::make_unique<MessageBody>(1 << 30, &budget);
  a->Append(std::string(first + 10, 'a'));  // the first piece, grown, and one mapped piece
  EXPECT_EQ(budget.Held(), first + int64_t(MessageBody::kPiece));
  EXPECT_TRUE(budget.Spent());
  EXPECT_FALSE(a->Starved());

  MessageBody b(1 << 30, &budget);
  b.Append("b");
  EXPECT_TRUE(b.Starved());
  b.Append(std::string(5000, 'b'));
  EXPECT_EQ(b.Size(), 5001);
  EXPECT_EQ(b.Joined(), "");
  EXPECT_FALSE(b.Over());

  a->DropFront();  // the first piece went to the edge
  EXPECT_EQ(budget.Held(), int64_t(MessageBody::kPiece));
  a->Append(std::string(MessageBody::kPiece, 'a'));  // a second mapped piece does not fit
  EXPECT_TRUE(a->Starved());
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(a->Size(), first + 10 + int64_t(MessageBody::kPiece));

  MessageBody c(100, &budget);
  c.Append(std::string(200, 'c'));
  EXPECT_TRUE(c.Over());
  EXPECT_EQ(budget.Held(), 4096);
  a.reset();
  {
    MessageBody d(1 << 20, &budget);
    d.Append(std::string(MessageBody::kFirst, 'd'));
    EXPECT_FALSE(d.Starved());
  }
  EXPECT_EQ(budget.Held(), 4096);  // c's piece alone
}

}  // namespace
}  // namespace mailegress
