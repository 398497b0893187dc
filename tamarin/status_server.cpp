#include "tamarin/status_server.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "copse/base/spawn.hpp"
#include "tamarin/status_request.hpp"

namespace tamarin::status {

namespace {

std::string Response(std::string_view status, std::string_view type, const std::string& body, bool with_body,
                     std::string_view extra = "") {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}Connection: close\r\n\r\n",
      status, type, body.size(), extra);
  if (with_body) out += body;
  return out;
}

std::string Plain(std::string_view status, std::string_view extra = "") {
  return Response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true, extra);
}

// The connections being served, in the order they came. When all are
// taken, the one that has waited longest without sending its whole request
// head makes room: idle connections cannot keep a scraper out.
class Slots {
 public:
  // A slot for conn, or 0 when every slot is busy answering.
  uint64_t Take(const std::shared_ptr<copse::ByteStream>& conn) {
    std::shared_ptr<copse::ByteStream> evicted;
    uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (served_.size() >= kMaxConns) {
        auto idle = std::find_if(served_.begin(), served_.end(), [](const Served& s) { return !s.answering; });
        if (idle == served_.end()) return 0;
        evicted = idle->conn.lock();
        served_.erase(idle);
      }
      id = ++next_id_;
      served_.push_back({id, conn, false});
    }
    if (evicted) evicted->Close();  // its read ends, and its task with it
    return id;
  }
  void Answering(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto& s : served_) {
      if (s.id == id) s.answering = true;
    }
  }
  void Release(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(served_, [id](const Served& s) { return s.id == id; });
  }

 private:
  struct Served {
    uint64_t id;
    std::weak_ptr<copse::ByteStream> conn;
    bool answering;  // its head is in
  };
  std::mutex mu_;
  uint64_t next_id_ = 0;         // mu_
  std::vector<Served> served_;   // mu_: oldest first
};

asio::awaitable<void> handle(std::shared_ptr<copse::ByteStream> conn, std::shared_ptr<const Pages> pages,
                             std::shared_ptr<Slots> slots, uint64_t slot) {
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
    answer = Plain("431 Request Header Fields Too Large");
  }
  if (!answer.empty()) {
    slots->Answering(slot);
    conn->SetWriteDeadline(copse::Clock::now() + kWriteTimeout);
    (void)co_await conn->WriteAll(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  conn->Close();
  slots->Release(slot);
}

}  // namespace

std::string Answer(std::string_view head, const Pages& pages) {
  auto req = ParseHead(head);
  if (!req) {
    if (req.error().kind() == copse::ErrorKind::Unsupported) return Plain("505 HTTP Version Not Supported");
    return Plain("400 Bad Request");
  }
  const bool is_metrics = req->path == "/metrics";
  if (!is_metrics && req->path != "/status") return Plain("404 Not Found");
  const bool with_body = req->method == "GET";
  if (!with_body && req->method != "HEAD") return Plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  if (is_metrics) return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", pages.metrics(), with_body);
  return Response("200 OK", "application/json", pages.status(), with_body);
}

asio::awaitable<void> Serve(std::shared_ptr<copse::StreamListener> listener, Pages pages) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const Pages>(std::move(pages));
  auto slots = std::make_shared<Slots>();
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    const uint64_t slot = slots->Take(*conn);
    if (slot == 0) {
      (*conn)->Close();
      continue;
    }
    copse::Spawn(ex, handle(std::move(*conn), shared, slots, slot), "status request");
  }
}

}  // namespace tamarin::status
