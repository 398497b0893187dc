#include "mailegress/session.hpp"

#include <algorithm>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "copse/base/own_strand.hpp"
#include "copse/base/text.hpp"
#include "mailegress/smtp_text.hpp"

namespace mailegress {

using copse::AsBytes;
using copse::Clock;
using copse::ErrorKind;
using copse::Fail;
using copse::Result;

namespace {

// Reads and drops the rest of a line, its line feed included.
asio::awaitable<Result<void>> DiscardLine(copse::BufferedReader& r) {
  for (;;) {
    if (r.Buffered() == 0) {
      uint8_t b = 0;
      auto got = co_await r.ReadSome(std::span(&b, 1));
      if (!got) co_return Fail(got.error());
      if (b == '\n') co_return Result<void>{};
      continue;
    }
    const auto held = r.Peek();
    const auto* nl = static_cast<const uint8_t*>(std::memchr(held.data(), '\n', held.size()));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - held.data()) + 1 : held.size();
    co_await ConsumeBuffered(r, take);
    if (nl) co_return Result<void>{};
  }
}

// base64 of "Username:" and "Password:", LOGIN's two prompts.
constexpr std::string_view kLoginUser = "VXNlcm5hbWU6";
constexpr std::string_view kLoginPass = "UGFzc3dvcmQ6";

}  // namespace

asio::awaitable<void> ConsumeBuffered(copse::BufferedReader& r, std::size_t n) {
  uint8_t scratch[1024];
  while (n > 0) {
    const std::size_t k = std::min(n, sizeof scratch);
    auto got = co_await r.ReadSome(std::span(scratch, k));
    if (!got) co_return;
    n -= *got;
  }
}

smtpSession::smtpSession(std::shared_ptr<copse::ByteStream> conn, MailSpec spec, std::shared_ptr<Host> host,
                         Timers timers, std::shared_ptr<AuthFailures> auth_failures)
    : agent_(std::move(host)),
      conn_(conn),
      line_r_(conn),
      spec_(std::move(spec)),
      timers_(std::move(timers)),
      authed_(spec_.Username.empty()),
      relay_auth_failures_(std::move(auth_failures)) {}

asio::awaitable<void> handleSMTP(std::shared_ptr<copse::ByteStream> conn, MailSpec spec, std::shared_ptr<Host> host,
                                 Timers timers, std::shared_ptr<AuthFailures> auth_failures) {
  using namespace asio::experimental::awaitable_operators;
  const auto held = host->HoldSession();
  const copse::Context ctx = host->RunContext();
  smtpSession s(conn, std::move(spec), std::move(host), std::move(timers), std::move(auth_failures));
  try {
    // A stopping agent ends the session at once.
    co_await copse::OnOwnStrand(s.Run() || ctx.Wait());
  } catch (const std::exception&) {
    // A fault in one session ends that session alone.
  }
  s.closeStream();
  conn->Close();
}

asio::awaitable<void> smtpSession::say(int64_t code, std::string_view text) {
  std::string flat(text);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const std::string line = fmt::format("{} {}\r\n", code, flat);
  conn_->SetWriteDeadline(Clock::now() + timers_.command);
  (void)co_await conn_->WriteAll(AsBytes(line));
}

asio::awaitable<void> smtpSession::sayMulti(int code, const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    out += fmt::format("{}{}{}\r\n", code, i + 1 == lines.size() ? ' ' : '-', lines[i]);
  }
  conn_->SetWriteDeadline(Clock::now() + timers_.command);
  (void)co_await conn_->WriteAll(AsBytes(out));
}

asio::awaitable<Result<std::string>> smtpSession::readLine() {
  conn_->SetReadDeadline(Clock::now() + timers_.command);
  // Room for the line end beyond the bound itself.
  auto line = co_await line_r_.ReadLine(kMaxCommandLine + 2);
  if (!line) {
    if (line.error().kind() != ErrorKind::Invalid) co_return Fail(line.error());
    auto rest = co_await DiscardLine(line_r_);
    if (!rest) co_return Fail(rest.error());
    co_return Fail("line too long", ErrorKind::Invalid);
  }
  std::string s = std::move(*line);
  s.pop_back();
  line_crlf_ = !s.empty() && s.back() == '\r';
  if (line_crlf_) s.pop_back();
  if (s.size() > kMaxCommandLine) co_return Fail("line too long", ErrorKind::Invalid);
  co_return s;
}

asio::awaitable<void> smtpSession::Run() {
  co_await say(220, "mail-egress ESMTP ready");
  for (;;) {
    auto line = co_await readLine();
    if (!line) {
      if (line.error().kind() != ErrorKind::Invalid) co_return;
      co_await say(500, "5.5.2 line too long");
      continue;
    }
    std::string_view l = *line;
    const auto sp = l.find(' ');
    const std::string verb = UpperASCII(l.substr(0, sp));
    const std::string_view arg = sp == std::string_view::npos ? std::string_view() : copse::TrimSpace(l.substr(sp + 1));
    const bool quit = co_await Command(verb, arg);
    if (quit) co_return;
  }
}

asio::awaitable<bool> smtpSession::Command(std::string_view verb, std::string_view arg) {
  bool quit = false;
  if (verb == "EHLO") {
    std::vector<std::string> lines = {"mail-egress at your service", fmt::format("SIZE {}", kMaxMessage), "8BITMIME",
                                      "SMTPUTF8", "ENHANCEDSTATUSCODES"};
    if (!spec_.Username.empty()) lines.emplace_back("AUTH PLAIN LOGIN");
    co_await sayMulti(250, lines);
  } else if (verb == "HELO") {
    co_await say(250, "mail-egress");
  } else if (verb == "AUTH") {
    if (spec_.Username.empty()) {
      co_await say(503, "5.5.1 authentication isn't needed here");
      co_return false;
    }
    const AuthResult r = co_await auth(arg);
    if (r == AuthResult::Ok) {
      authed_ = true;
      co_await say(235, "2.7.0 authenticated");
      co_return false;
    }
    auth_failures_++;
    // Every failure waits its turn among the relay's, before its answer.
    co_await relay_auth_failures_->Failed(agent_->RunContext());
    if (r == AuthResult::LineTooLong) {
      co_await say(500, "5.5.2 line too long");
    } else {
      co_await say(535, "5.7.8 authentication failed");
    }
    if (auth_failures_ >= kMaxAuthFailures) quit = true;
  } else if (verb == "MAIL") {
    co_await MailFrom(arg);
  } else if (verb == "RCPT") {
    if (!in_txn_) {
      co_await say(503, "5.5.1 send MAIL FROM first");
      co_return false;
    }
    auto path = angle(arg, "TO:");
    if (!path || path->address.empty()) {
      co_await say(501, "5.1.3 syntax: RCPT TO:<address>");
      co_return false;
    }
    co_await rcpt(std::move(path->address));
  } else if (verb == "DATA") {
    const bool go_on = co_await data();
    if (!go_on) quit = true;
  } else if (verb == "RSET") {
    if (stream_) {
      copse::tunnel::MailMsg rset{.Op = "rset"};
      (void)co_await ask(std::move(rset));
    }
    resetTxn();
    co_await say(250, "2.0.0 ok");
  } else if (verb == "NOOP") {
    co_await say(250, "2.0.0 ok");
  } else if (verb == "VRFY" || verb == "EXPN") {
    co_await say(252, "2.5.2 cannot verify, but will accept and attempt delivery");
  } else if (verb == "STARTTLS") {
    co_await say(502, "5.5.1 TLS isn't offered: this relay is meant to be reached on this machine");
  } else if (verb == "QUIT") {
    co_await say(221, "2.0.0 bye");
    quit = true;
  } else {
    co_await say(500, "5.5.2 command not recognized");
  }
  co_return quit;
}

asio::awaitable<void> smtpSession::MailFrom(std::string_view arg) {
  if (!authed_) {
    co_await say(530, "5.7.0 authentication required");
    co_return;
  }
  if (in_txn_ && !TxnFailed()) {
    co_await say(503, "5.5.1 a transaction is already in progress");
    co_return;
  }
  auto path = angle(arg, "FROM:");
  if (!path) {
    co_await say(501, "5.1.7 syntax: MAIL FROM:<address>");
    co_return;
  }
  if (SizeOver(path->rest, kMaxMessage)) {
    co_await say(552, "5.3.4 message too large");
    co_return;
  }
  // A failed transaction gives way to the new one.
  resetTxn();
  in_txn_ = true;
  from_ = std::move(path->address);
  co_await say(250, "2.1.0 ok");
}

asio::awaitable<std::optional<std::string>> smtpSession::AuthLine() {
  auto line = co_await readLine();
  if (line) co_return std::move(*line);
  if (line.error().kind() == ErrorKind::Invalid) co_return std::nullopt;
  co_return std::string();  // a failed read gives empty text; the next command read ends the session
}

asio::awaitable<smtpSession::AuthResult> smtpSession::auth(std::string_view arg) {
  const auto sp = arg.find(' ');
  const std::string mech = UpperASCII(arg.substr(0, sp));
  const std::string_view initial = sp == std::string_view::npos ? std::string_view() : arg.substr(sp + 1);
  Credentials given;
  if (mech == "PLAIN") {
    std::string response(initial);
    if (response.empty()) {
      co_await say(334, "");
      auto line = co_await AuthLine();
      if (!line) co_return AuthResult::LineTooLong;
      response = std::move(*line);
    }
    auto creds = PlainCredentials(DecodeBase64(response));
    if (!creds) co_return AuthResult::Failed;
    given = std::move(*creds);
  } else if (mech == "LOGIN") {
    // An initial response is ignored: the username is always asked for.
    co_await say(334, kLoginUser);
    auto user = co_await AuthLine();
    if (!user) co_return AuthResult::LineTooLong;
    co_await say(334, kLoginPass);
    auto pass = co_await AuthLine();
    if (!pass) co_return AuthResult::LineTooLong;
    given = {DecodeBase64(*user), DecodeBase64(*pass)};
  } else {
    co_return AuthResult::Failed;
  }
  co_return CredentialsMatch(given, spec_.Username, spec_.Password) ? AuthResult::Ok : AuthResult::Failed;
}

void smtpSession::closeStream() {
  if (!stream_) return;
  stream_->Close();
  stream_.reset();
  stream_r_.reset();
}

void smtpSession::resetTxn() {
  closeStream();
  in_txn_ = false;
  from_.clear();
  domain_.clear();
  rcpts_ = 0;
  lost_ = false;
}

}  // namespace mailegress
