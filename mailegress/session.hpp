// One SMTP conversation with a local client (session.cpp: the command loop,
// replies and login) and its exchange with the edge (exchange.cpp: the edge
// stream, recipients and the message). Runs on its own task, the only
// reader and writer of its record and its two connections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "copse/net/bufio.hpp"
#include "copse/net/stream.hpp"
#include "copse/tunnel/mail.hpp"
#include "mailegress/auth_failures.hpp"
#include "mailegress/mailegress.hpp"
#include "mailegress/message.hpp"

namespace mailegress {

// Takes n bytes that r already holds (no read of the stream beneath).
asio::awaitable<void> ConsumeBuffered(copse::BufferedReader& r, std::size_t n);

class smtpSession {
 public:
  smtpSession(std::shared_ptr<copse::ByteStream> conn, MailSpec spec, std::shared_ptr<Host> host, Timers timers,
              std::shared_ptr<AuthFailures> auth_failures);

  // The command loop; returns when the session is over (the caller closes).
  asio::awaitable<void> Run();
  void closeStream();

 private:
  // One reply line; line breaks in text become spaces. Write errors are
  // ignored (the next read fails).
  asio::awaitable<void> say(int64_t code, std::string_view text);
  asio::awaitable<void> sayMulti(int code, const std::vector<std::string>& lines);
  // One line without its line end, within the command deadline; an
  // over-long line is consumed to its end and gives kind Invalid.
  asio::awaitable<copse::Result<std::string>> readLine();
  // True when the session is over.
  asio::awaitable<bool> Command(std::string_view verb, std::string_view arg);
  asio::awaitable<void> MailFrom(std::string_view arg);

  enum class AuthResult { Ok, Failed, LineTooLong };
  asio::awaitable<AuthResult> auth(std::string_view arg);
  // A continuation line of AUTH: empty text when the read fails.
  asio::awaitable<std::optional<std::string>> AuthLine();

  void resetTxn();
  // A recipient the client was told 250 can no longer reach the edge: the
  // transaction can only fail, until RSET or a new MAIL.
  bool TxnFailed() const { return lost_ && rcpts_ > 0; }

  // The exchange with the edge (exchange.cpp).
  asio::awaitable<copse::Result<void>> openStream();
  // One request and its reply; a body's pieces are dropped as they are written.
  asio::awaitable<copse::Result<copse::tunnel::MailReply>> ask(copse::tunnel::MailMsg msg,
                                                               MessageBody* body = nullptr);
  asio::awaitable<void> rcpt(std::string address);
  // False when the session must end (the message could not be read).
  asio::awaitable<bool> data();
  asio::awaitable<copse::Result<void>> ReadMessage(MessageBody& body);
  // A message read but not handed on: "rset" to the edge (answer and
  // failure ignored), and the transaction ends.
  asio::awaitable<void> DropMessage();

  std::shared_ptr<Host> agent_;
  std::shared_ptr<copse::ByteStream> conn_;
  copse::BufferedReader line_r_;
  bool line_crlf_ = true;  // the last line read ended with CR LF
  MailSpec spec_;
  Timers timers_;
  bool authed_ = false;
  bool in_txn_ = false;
  std::string from_;
  std::string domain_;  // lower-cased domain of the accepted recipients
  int rcpts_ = 0;       // recipients the edge accepted in this transaction
  bool lost_ = false;   // the edge stream was lost after the last accepted recipient, or before any
  std::shared_ptr<copse::ByteStream> stream_;
  std::unique_ptr<copse::BufferedReader> stream_r_;
  int auth_failures_ = 0;  // never reset
  std::shared_ptr<AuthFailures> relay_auth_failures_;  // the relay's, across its sessions
};

}  // namespace mailegress
