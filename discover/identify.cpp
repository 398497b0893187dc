// identify and the bounded reads it makes.
#include "discover/identify.hpp"

#include <cstring>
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
asio::awaitable<HeadLine> readUntilNewline(copse::BufferedReader& r, size_t keep, bool stop_at_keep) {
  HeadLine out;
  for (;;) {
    if (r.Buffered() == 0) {
      // One byte asked for: the reader fills its own buffer, the rest stays there.
      uint8_t b = 0;
      auto n = co_await r.ReadSome(std::span<uint8_t>(&b, 1));
      if (!n) co_return out;
      if (out.text.size() < keep) out.text.push_back(static_cast<char>(b));
      if (b == '\n') {
        out.ok = true;
        co_return out;
      }
    } else {
      const auto peek = r.Peek();
      const void* nl = std::memchr(peek.data(), '\n', peek.size());
      const size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - peek.data()) + 1 : peek.size();
      const size_t old = out.text.size();
      const size_t kept = std::min(take, keep - std::min(keep, old));
      // take <= Buffered(), so this copies from the buffer without reading.
      out.text.resize(old + take);
      auto n = co_await r.ReadSome(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.text.data()) + old, take));
      if (!n) co_return out;
      out.text.resize(old + kept);
      if (nl) {
        out.ok = true;
        co_return out;
      }
    }
    if (stop_at_keep && out.text.size() >= keep) co_return out;
  }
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
  const std::shared_ptr<copse::ByteStream>& conn() const { return conn_; }

 private:
  std::shared_ptr<copse::ByteStream> conn_;
  copse::CancelRegistration reg_;
};

// "Host: 10.0.0.5", "Host: [fd00::1]" (a bare IPv6 literal is no valid host).
std::string hostHeader(const asio::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

}  // namespace

asio::awaitable<std::optional<std::string>> readLine(std::shared_ptr<copse::ByteStream> conn) {
  copse::BufferedReader r(std::move(conn), kBannerBuffer);
  auto line = co_await readUntilNewline(r, kBannerBuffer, true);
  std::string t = trim(line.text);
  if (t.empty()) co_return std::nullopt;
  co_return t;
}

asio::awaitable<HeadLine> readHeadLine(copse::BufferedReader& r, size_t keep) {
  co_return co_await readUntilNewline(r, keep, false);
}

asio::awaitable<std::string> headerValue(copse::BufferedReader& r, std::string name) {
  for (int i = 0; i < kMaxHeaderLines; i++) {
    auto line = co_await readHeadLine(r, kHttpBuffer);
    if (auto v = headerLineValue(line.text, name)) co_return *v;
    if (!line.ok || isEndOfHead(line.text)) break;
  }
  co_return std::string();
}

using Identity = std::pair<std::string, std::string>;  // (service, detail)

asio::awaitable<std::optional<Identity>> Discoverer::tryBanner(copse::Context ctx, asio::ip::address address,
                                                               uint16_t port, std::string table) {
  auto c = co_await connect(ctx, address, port);
  if (!c) co_return std::nullopt;
  Held h(ctx, c);
  c->SetReadDeadline(copse::Clock::now() + kBannerWait);
  auto line = co_await readLine(c);
  if (!line) co_return std::nullopt;
  std::string service = bannerService(*line);
  // The line is the detail even when nothing names the service.
  co_return Identity{service.empty() ? std::move(table) : std::move(service), std::move(*line)};
}

asio::awaitable<std::optional<Identity>> Discoverer::tryTls(copse::Context ctx, asio::ip::address address,
                                                            uint16_t port) {
  auto c = co_await connect(ctx, address, port);
  if (!c) co_return std::nullopt;
  Held h(ctx, c);
  const auto until = copse::Clock::now() + cfg_.timeout;
  c->SetReadDeadline(until);
  c->SetWriteDeadline(until);
  const bool tls = co_await tlsHandshake(ctx, c, address.to_string());
  if (!tls) co_return std::nullopt;
  co_return Identity{"https", ""};
}

asio::awaitable<std::optional<Identity>> Discoverer::tryHttp(copse::Context ctx, asio::ip::address address,
                                                             uint16_t port) {
  auto c = co_await connect(ctx, address, port);
  if (!c) co_return std::nullopt;
  Held h(ctx, c);
  const auto until = copse::Clock::now() + cfg_.timeout;
  c->SetReadDeadline(until);
  c->SetWriteDeadline(until);
  const std::string req =
      fmt::format("HEAD / HTTP/1.0\r\nHost: {}\r\nUser-Agent: tamarin-discovery\r\n\r\n", hostHeader(address));
  // A server that has stopped reading may still have answered: the outcome
  // of the write does not matter.
  (void)co_await c->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  copse::BufferedReader r(c, kHttpBuffer);
  auto first = co_await readHeadLine(r, kHttpBuffer);
  std::string status = trim(first.text);
  if (!isHttpStatus(status)) co_return std::nullopt;
  std::string server = co_await headerValue(r, "Server");
  if (server.empty()) co_return Identity{"http", std::move(status)};
  co_return Identity{"http", status + "; Server: " + server};
}

asio::awaitable<Identity> Discoverer::identify(copse::Context ctx, asio::ip::address address, uint16_t port) {
  const auto named = portServices.find(port);
  const std::string table = named == portServices.end() ? "" : named->second;
  auto banner = co_await tryBanner(ctx, address, port, table);
  if (banner) co_return std::move(*banner);
  auto tls = co_await tryTls(ctx, address, port);
  if (tls) co_return std::move(*tls);
  auto http = co_await tryHttp(ctx, address, port);
  if (http) co_return std::move(*http);
  co_return Identity{table, ""};
}

}  // namespace discover
