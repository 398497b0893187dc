// edge-dev's mail exchange: the tunnel's port 9113, answering the agent's
// mail requests and printing each one.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cmd/edge-dev/edge.hpp"
#include "copse/base/text.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/bufio.hpp"
#include "copse/tunnel/mail.hpp"

namespace edge_dev {
namespace {

using copse::ByteStream;

constexpr size_t kMailBodyShown = 64 * 1024;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One mail exchange stream: answers every request and prints it as a line
// ("mail: " and the request, with the body as "body" or, past
// kMailBodyShown bytes, as its "sha256").
asio::awaitable<void> MailConn(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn) {
  copse::BufferedReader r(conn, 4096);
  for (;;) {
    auto line = co_await r.ReadLine(64 * 1024);
    if (!line) break;
    auto msg = copse::json::Decode<copse::tunnel::MailMsg>(*line);
    auto parsed = copse::json::Parse(*line, copse::json::End::FirstValue);  // nesting bounded
    copse::json::Value rec = parsed ? std::move(*parsed) : copse::json::Value(copse::json::Value::value_t::discarded);
    copse::tunnel::MailReply reply{500, "5.5.2 unknown op"};
    if (!msg) {
      reply = {500, "5.5.2 bad request"};
    } else if (msg->Op == "rcpt") {
      reply = {250, "2.1.5 ok"};
    } else if (msg->Op == "data") {
      reply = {354, "go ahead"};
    } else if (msg->Op == "rset") {
      reply = {250, "2.0.0 ok"};
    } else if (msg->Op == "body") {
      std::string body;
      body.reserve(static_cast<size_t>(std::max<int64_t>(msg->Len, 0)));
      std::vector<uint8_t> buf(16384);
      bool ok = true;
      while (static_cast<int64_t>(body.size()) < msg->Len) {
        size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(msg->Len) - body.size());
        auto n = co_await r.ReadSome(std::span(buf.data(), want));
        if (!n) {
          ok = false;
          break;
        }
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      if (!ok) break;
      // A large body is shown by its digest, so a big message costs no
      // screenfuls (and no second copy as JSON text).
      if (body.size() <= kMailBodyShown) {
        rec["body"] = copse::json::ValidUTF8(body);
      } else {
        rec["sha256"] = Sha256Hex(body);
      }
      reply = {250, fmt::format("2.0.0 queued as dev-{}", ++e->mails)};
    }
    std::string logged = rec.is_discarded() ? nlohmann::json(*line).dump() : copse::json::Dump(rec);
    std::cout << "mail: " << logged << std::endl;
    if (!co_await conn->WriteAll(copse::AsBytes(copse::json::Encode(reply) + "\n"))) break;
  }
  conn->Close();
}

}  // namespace

asio::awaitable<void> serveMail(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    copse::Spawn(ex, MailConn(e, *c), "mail exchange");
  }
}

}  // namespace edge_dev
