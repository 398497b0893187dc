#include "tamarin/status_server.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "copse/base/spawn.hpp"
#include "tamarin/status_request.hpp"

namespace tamarin::status {

namespace {

std::string response(std::string_view status, std::string_view type, const std::string& body, bool with_body,
                     std::string_view extra = "") {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: close\r\n\r\n",
      status, type, body.size(), extra);
  if (with_body) out += body;
  return out;
}

std::string plain(std::string_view status, std::string_view extra = "") {
  return response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true, extra);
}

asio::awaitable<void> handle(std::shared_ptr<copse::ByteStream> conn, std::shared_ptr<const Pages> pages,
                             std::shared_ptr<std::atomic<int>> active) {
  conn->SetReadDeadline(copse::Clock::now() + kHeadTimeout);
  std::string buf;
  std::vector<uint8_t> chunk(2048);
  std::string answer;
  std::size_t end = std::string::npos;
  for (;;) {
    auto n = co_await conn->ReadSome(chunk);
    if (!n) break;  // closed, timed out or ended before a whole head: no answer
    // Look for the end only where it can be: a line end may straddle reads.
    const std::size_t from = buf.size() < 2 ? 0 : buf.size() - 2;
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    end = HeadEnd(std::string_view(buf).substr(from));
    if (end != std::string::npos) {
      end += from;
      break;
    }
    if (buf.size() > kMaxHead) break;
  }
  if (end != std::string::npos && end <= kMaxHead) {
    answer = Answer(std::string_view(buf).substr(0, end), *pages);
  } else if (buf.size() > kMaxHead || end != std::string::npos) {
    answer = plain("431 Request Header Fields Too Large");
  }
  if (!answer.empty()) {
    conn->SetWriteDeadline(copse::Clock::now() + kWriteTimeout);
    (void)co_await conn->WriteAll(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  conn->Close();
  active->fetch_sub(1);
}

}  // namespace

std::string Answer(std::string_view head, const Pages& pages) {
  auto req = ParseHead(head);
  if (!req) {
    if (req.error().kind() == copse::ErrorKind::Unsupported) return plain("505 HTTP Version Not Supported");
    return plain("400 Bad Request");
  }
  const bool is_metrics = req->path == "/metrics";
  if (!is_metrics && req->path != "/status") return plain("404 Not Found");
  const bool with_body = req->method == "GET";
  if (!with_body && req->method != "HEAD") return plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  if (is_metrics) return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", pages.metrics(), with_body);
  return response("200 OK", "application/json", pages.status(), with_body);
}

asio::awaitable<void> Serve(std::shared_ptr<copse::StreamListener> listener, Pages pages) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const Pages>(std::move(pages));
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    if (active->fetch_add(1) >= kMaxConns) {
      active->fetch_sub(1);
      (*conn)->Close();
      continue;
    }
    copse::Spawn(ex, handle(std::move(*conn), shared, active), "status request");
  }
}

}  // namespace tamarin::status
