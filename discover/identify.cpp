// identify and the bounded reads it makes.
#include "discover/identify.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "discover/discover.hpp"
#include "discover/text.hpp"
#include "discover/tls_probe.hpp"

namespace discover {

namespace {

// Reads up to and including '\n', keeping at most `keep` bytes; with
// stop_at_keep it returns as soon as `keep` bytes have come, otherwise it
// reads on past them to the line feed.
asio::awaitable<HeadLine> ReadUntilNewline(copse::BufferedReader& r, size_t keep, bool stop_at_keep) {
  LineCut cut(keep);
  std::array<uint8_t, kHttpBuffer> taken;
  while (!cut.Complete() && !(stop_at_keep && cut.Full())) {
    if (r.Buffered() == 0) {
      // One byte asked for: the reader fills its own buffer, the rest stays there.
      auto n = co_await r.ReadSome(std::span<uint8_t>(taken.data(), 1));
      if (!n) break;
      cut.Feed(std::span<const uint8_t>(taken.data(), 1));
      continue;
    }
    // What the cut took is buffered: this only moves the reader past it.
    for (size_t left = cut.Feed(r.Peek()); left > 0;) {
      auto n = co_await r.ReadSome(std::span<uint8_t>(taken.data(), std::min(left, taken.size())));
      if (!n) co_return HeadLine{cut.Text(), cut.Complete()};
      left -= *n;
    }
  }
  co_return HeadLine{cut.Text(), cut.Complete()};
}

// An open connection of identify: closed when it goes out of scope, and at
// once when the run context ends (which ends any read or write on it).
class Held {
 public:
  Held(const copse::Context& ctx, std::shared_ptr<copse::ByteStream> conn)
      : conn_(std::move(conn)), reg_(ctx.OnDone([c = conn_] { c->Close(); })) {}
  ~Held() {
    reg_.Reset();
    conn_->Close();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  const std::shared_ptr<copse::ByteStream>& Conn() const { return conn_; }

 private:
  std::shared_ptr<copse::ByteStream> conn_;
  copse::CancelRegistration reg_;
};

// A connection of its own for one try of identify, with reads and writes
// bounded to `bound` from now; null when none opened.
asio::awaitable<std::unique_ptr<Held>> OpenTry(Discoverer* d, copse::Context ctx, asio::ip::address address,
                                               uint16_t port, copse::Duration bound) {
  auto c = co_await d->connect(ctx, address, port);
  if (!c) co_return nullptr;
  auto h = std::make_unique<Held>(ctx, c);
  const auto until = copse::Clock::now() + bound;
  c->SetReadDeadline(until);
  c->SetWriteDeadline(until);
  co_return h;
}

// "Host: 10.0.0.5", "Host: [fd00::1]" (a bare IPv6 literal is no valid host).
std::string HostHeader(const asio::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

}  // namespace

asio::awaitable<std::optional<std::string>> readLine(std::shared_ptr<copse::ByteStream> conn) {
  copse::BufferedReader r(std::move(conn), kBannerBuffer);
  auto line = co_await ReadUntilNewline(r, kBannerBuffer, true);
  std::string t = trim(line.text);
  if (t.empty()) co_return std::nullopt;
  co_return t;
}

asio::awaitable<HeadLine> ReadHeadLine(copse::BufferedReader& r, size_t keep) {
  co_return co_await ReadUntilNewline(r, keep, false);
}

asio::awaitable<std::string> headerValue(copse::BufferedReader& r, std::string name) {
  for (int i = 0; i < kMaxHeaderLines; i++) {
    auto line = co_await ReadHeadLine(r, kHttpBuffer);
    if (auto v = HeaderLineValue(line.text, name)) co_return *v;
    if (!line.ok || IsEndOfHead(line.text)) break;
  }
  co_return std::string();
}

using Identity = std::pair<std::string, std::string>;  // (service, detail)

asio::awaitable<std::optional<Identity>> Discoverer::TryBanner(copse::Context ctx, asio::ip::address address,
                                                               uint16_t port, std::string table) {
  auto h = co_await OpenTry(this, ctx, address, port, kBannerWait);
  if (!h) co_return std::nullopt;
  auto line = co_await readLine(h->Conn());
  if (!line) co_return std::nullopt;
  std::string service = bannerService(*line);
  // The line is the detail even when nothing names the service.
  co_return Identity{service.empty() ? std::move(table) : std::move(service), std::move(*line)};
}

asio::awaitable<std::optional<Identity>> Discoverer::TryTls(copse::Context ctx, asio::ip::address address,
                                                            uint16_t port) {
  auto h = co_await OpenTry(this, ctx, address, port, cfg_.timeout);
  if (!h) co_return std::nullopt;
  const bool tls = co_await TlsHandshake(ctx, h->Conn(), address.to_string());
  if (!tls) co_return std::nullopt;
  co_return Identity{"https", ""};
}

asio::awaitable<std::optional<Identity>> Discoverer::TryHttp(copse::Context ctx, asio::ip::address address,
                                                             uint16_t port) {
  auto h = co_await OpenTry(this, ctx, address, port, cfg_.timeout);
  if (!h) co_return std::nullopt;
  const auto& c = h->Conn();
  const std::string req =
      fmt::format("HEAD / HTTP/1.0\r\nHost: {}\r\nUser-Agent: tamarin-discovery\r\n\r\n", HostHeader(address));
  // A server that has stopped reading may still have answered: the outcome
  // of the write does not matter.
  (void)co_await c->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  copse::BufferedReader r(c, kHttpBuffer);
  auto first = co_await ReadHeadLine(r, kHttpBuffer);
  std::string status = trim(first.text);
  if (!IsHttpStatus(status)) co_return std::nullopt;
  std::string server = co_await headerValue(r, "Server");
  if (server.empty()) co_return Identity{"http", std::move(status)};
  co_return Identity{"http", status + "; Server: " + server};
}

asio::awaitable<Identity> Discoverer::identify(copse::Context ctx, asio::ip::address address, uint16_t port) {
  const auto named = portServices.find(port);
  const std::string table = named == portServices.end() ? "" : named->second;
  auto banner = co_await TryBanner(ctx, address, port, table);
  if (banner) co_return std::move(*banner);
  auto tls = co_await TryTls(ctx, address, port);
  if (tls) co_return std::move(*tls);
  auto http = co_await TryHttp(ctx, address, port);
  if (http) co_return std::move(*http);
  co_return Identity{table, ""};
}

}  // namespace discover
