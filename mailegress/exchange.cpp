// The exchange with the edge: one stream per transaction, one JSON request
// line and one JSON reply line per step ("rcpt" for each recipient, then
// "data" and "body", or "rset").
#include "copse/base/json.hpp"
#include "copse/base/text.hpp"
#include "copse/net/addr.hpp"
#include "copse/tunnel/ports.hpp"
#include "mailegress/session.hpp"
#include "mailegress/smtp_text.hpp"
#include "mailegress/stats.hpp"

namespace mailegress {

MessageCounts& SharedMessageCounts() {
  static MessageCounts counts;
  return counts;
}

MessageBudget& SharedMessageBudget() {
  static MessageBudget budget(kMessageBudget);
  return budget;
}

using copse::Clock;
using copse::Fail;
using copse::Result;
using copse::tunnel::MailMsg;
using copse::tunnel::MailReply;

asio::awaitable<Result<void>> smtpSession::openStream() {
  const EdgeRoute route = agent_->EdgeRoute(spec_.EdgeID);
  if (!route.tunnel || route.ip.empty()) co_return Fail("the tunnel to the edge isn't up");
  auto [ctx, cancel] = copse::Context::WithTimeout(agent_->RunContext(), timers_.dial);
  std::string address = copse::JoinHostPort(route.ip, int64_t{copse::tunnel::kMailPort});
  auto s = co_await route.tunnel->DialTCP(ctx, std::move(address));
  cancel();
  // The cause stays here: the client learns only that the edge is out of reach.
  if (!s) co_return Fail("can't reach the edge through the tunnel");
  stream_ = std::move(*s);
  stream_r_ = std::make_unique<copse::BufferedReader>(stream_, 4096);
  co_return Result<void>{};
}

asio::awaitable<Result<MailReply>> smtpSession::ask(MailMsg msg, MessageBody* body) {
  if (!stream_) co_return Fail("no edge stream");
  auto stream = stream_;
  auto& reader = *stream_r_;
  const std::string line = copse::json::Encode(msg) + "\n";
  // One deadline for the request, any body and the reply.
  const auto deadline = Clock::now() + timers_.exchange;
  stream->SetReadDeadline(deadline);
  stream->SetWriteDeadline(deadline);
  auto w = co_await stream->WriteAll(copse::AsBytes(line));
  if (!w) co_return Fail(w.error());
  // Each piece goes as soon as the stream has taken it.
  for (; body && !body->Front().empty(); body->DropFront()) {
    auto wb = co_await stream->WriteAll(copse::AsBytes(body->Front()));
    if (!wb) co_return Fail(wb.error());
  }
  auto reply = co_await reader.ReadLine(kMaxEdgeReply);
  if (!reply) co_return Fail(reply.error());
  co_return copse::json::Decode<MailReply>(*reply, copse::json::End::OnlyWhitespace);
}

asio::awaitable<void> smtpSession::rcpt(std::string address) {
  if (TxnFailed()) {
    co_await say(451, "4.4.2 lost contact with the edge");
    co_return;
  }
  const auto at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) {
    co_await say(501, "5.1.3 bad recipient address");
    co_return;
  }
  const std::string domain = LowerASCII(std::string_view(address).substr(at + 1));
  if (rcpts_ > 0 && domain != domain_) {
    co_await say(452, "4.5.3 one destination domain per transaction; send the others separately");
    co_return;
  }
  if (rcpts_ >= kMaxRecipients) {
    co_await say(452, "4.5.3 too many recipients");
    co_return;
  }
  bool opened_here = false;
  if (!stream_) {
    auto opened = co_await openStream();
    if (!opened) {
      const std::string text = "4.4.1 " + opened.error().message();
      co_await say(451, text);
      co_return;
    }
    opened_here = true;
  }
  MailMsg req{.Op = "rcpt", .Egress = spec_.ID, .From = from_, .To = address};
  auto reply = co_await ask(std::move(req));
  if (!reply) {
    // The recipients accepted on this stream went with it: the message can
    // no longer reach them all, so the transaction fails (TxnFailed).
    closeStream();
    lost_ = true;
    co_await say(451, "4.4.2 lost contact with the edge");
    co_return;
  }
  if (reply->Code == 250) {
    lost_ = false;  // a stream lost before any recipient took none with it
    rcpts_++;
    domain_ = domain;
    co_await say(250, "2.1.5 ok");
    co_return;
  }
  // A refusal on the stream's first recipient leaves nothing to keep it for.
  if (opened_here) closeStream();
  co_await say(reply->Code, reply->Text);
}

asio::awaitable<bool> smtpSession::data() {
  auto& counts = SharedMessageCounts();
  if (lost_) {
    // Transient, as the loss was: a 5xx here would have the client bounce.
    if (TxnFailed()) counts.failed.fetch_add(1, std::memory_order_relaxed);
    co_await say(451, "4.4.2 lost contact with the edge");
    co_return true;
  }
  if (rcpts_ == 0 || !stream_) {
    co_await say(503, "5.5.1 need a recipient first");
    co_return true;
  }
  // The transaction stays: the client may try DATA again, or RSET.
  if (SharedMessageBudget().Spent(MessageBody::kPiece)) {
    co_await say(452, "4.3.1 insufficient system storage");
    co_return true;
  }
  MailMsg req{.Op = "data"};
  auto go = co_await ask(std::move(req));
  if (!go) {
    counts.failed.fetch_add(1, std::memory_order_relaxed);
    resetTxn();
    co_await say(451, "4.4.2 lost contact with the edge");
    co_return true;
  }
  if (go->Code != 354) {
    counts.refused.fetch_add(1, std::memory_order_relaxed);
    co_await say(go->Code, go->Text);
    resetTxn();
    co_return true;
  }
  co_await say(354, "end data with <CR><LF>.<CR><LF>");
  MessageBody body(kMaxMessage, &SharedMessageBudget());
  auto read = co_await ReadMessage(body);
  if (!read) {
    // Whatever the client sends next would be read as commands although it
    // is message text: the session ends instead.
    counts.failed.fetch_add(1, std::memory_order_relaxed);
    resetTxn();
    co_return false;
  }
  if (body.Over()) {
    counts.too_large.fetch_add(1, std::memory_order_relaxed);
    co_await DropMessage();
    co_await say(552, "5.3.4 message too large");
    co_return true;
  }
  if (body.Starved()) {
    counts.no_storage.fetch_add(1, std::memory_order_relaxed);
    co_await DropMessage();
    co_await say(452, "4.3.1 insufficient system storage");
    co_return true;
  }
  MailMsg send{.Op = "body", .Len = body.Size()};
  auto done = co_await ask(std::move(send), &body);
  resetTxn();
  if (!done) {
    counts.failed.fetch_add(1, std::memory_order_relaxed);
    co_await say(451, "4.4.2 lost contact with the edge while sending");
  } else {
    (done->Code / 100 == 2 ? counts.delivered : counts.refused).fetch_add(1, std::memory_order_relaxed);
    co_await say(done->Code, done->Text);
  }
  co_return true;
}

asio::awaitable<void> smtpSession::DropMessage() {
  MailMsg rset{.Op = "rset"};
  (void)co_await ask(std::move(rset));
  resetTxn();
}

asio::awaitable<Result<void>> smtpSession::ReadMessage(MessageBody& body) {
  conn_->SetReadDeadline(Clock::now() + timers_.message);
  DotDecoder dec(line_crlf_);
  while (!dec.Done()) {
    if (line_r_.Buffered() == 0) {
      // One byte through the reader fills its buffer; the rest is decoded
      // where it lies, so bytes after the final dot line stay for the
      // next command.
      uint8_t first = 0;
      auto n = co_await line_r_.ReadSome(std::span(&first, 1));
      if (!n) co_return Fail(n.error());
      dec.Feed(std::span(&first, 1), body);
      continue;
    }
    const std::size_t used = dec.Feed(line_r_.Peek(), body);
    co_await ConsumeBuffered(line_r_, used);
  }
  co_return Result<void>{};
}

}  // namespace mailegress
