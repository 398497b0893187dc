// The HTTP client's platform-neutral half: the records, the rules every
// platform's transfers follow, the stop for a restart, and the awaiting of
// an exchange. The transfers themselves are the platform's file's
// (http_platform.hpp).
#include "copse/base/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/http_platform.hpp"

namespace copse {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

using R = Result<HttpResponse>;

// While a restart in place is under way no exchange starts: nothing may open
// a descriptor between its close-on-exec pass and the exec.
std::atomic<bool> g_exchanges_stopped{false};

// "GET" → "Get".
std::string MethodWord(const std::string& m) {
  std::string w;
  for (std::size_t i = 0; i < m.size(); i++) {
    w += static_cast<char>(i == 0 ? std::toupper(m[i]) : std::tolower(m[i]));
  }
  return w;
}

// An operator's private authority, named the way OpenSSL's tools read it.
void TrustFromEnvironment(HttpClientOptions& options) {
  auto from_env = [](std::string& field, const char* name) {
    const char* v = std::getenv(name);
    if (field.empty() && v != nullptr) field = v;
  };
  from_env(options.ca_file, "SSL_CERT_FILE");
  from_env(options.ca_dir, "SSL_CERT_DIR");
}

}  // namespace

namespace http_platform {

std::string ExchangeName(const HttpRequest& req) { return MethodWord(req.method) + " \"" + req.url + "\""; }

Result<void> CheckFields(const HttpRequest& req, const std::string& op) {
  if (req.method.empty() || req.method.find_first_of(" \r\n") != std::string::npos) {
    return Fail(op + ": invalid method", ErrorKind::Invalid);
  }
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return Fail(op + ": invalid header field " + k, ErrorKind::Invalid);
    }
  }
  return {};
}

bool DowngradesToHttp(std::string_view current, std::string_view location) {
  auto starts = [](std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return starts(current, "https:") && starts(location, "http:");
}

bool ExchangesStopped() { return g_exchanges_stopped; }

}  // namespace http_platform

HttpClient::HttpClient(HttpClientOptions options) {
  TrustFromEnvironment(options);
  impl_ = http_platform::Start(std::move(options));
}

HttpClient::~HttpClient() { http_platform::Stop(*impl_); }

void StopNewHttpExchanges() { g_exchanges_stopped = true; }
void ResumeHttpExchanges() { g_exchanges_stopped = false; }

asio::awaitable<Result<HttpResponse>> HttpClient::Do(Context ctx, HttpRequest req) {
  if (ctx.Done()) co_return Fail(Error::Wrap(http_platform::ExchangeName(req), ctx.Err()));
  if (g_exchanges_stopped) {
    co_return Fail(http_platform::ExchangeName(req) + ": a restart is under way", ErrorKind::Closed);
  }
  auto prepared = http_platform::Prepare(*impl_, std::move(req));
  if (!prepared) co_return Fail(prepared.error());
  std::shared_ptr<http_platform::Exchange> x = *prepared;
  std::shared_ptr<Impl> impl = impl_;
  auto init = [x_ = x, impl_ = impl, ctx_ = ctx](auto handler) {
    // Locals, not the captures: once the operation can complete, the
    // coroutine may resume on another thread and destroy this lambda.
    auto x = x_;
    auto impl = impl_;
    Context ctx = ctx_;
    x->completion = MakeCompletion<R>(std::move(handler));
    std::weak_ptr<http_platform::Exchange> weak = x;
    std::weak_ptr<Impl> wimpl = impl;
    x->completion->OnCancel([weak, wimpl] {
      auto x = weak.lock();
      auto impl = wimpl.lock();
      if (x && impl) http_platform::Abort(*impl, x, Error(x->op + ": operation was canceled", ErrorKind::Cancelled));
    });
    http_platform::Submit(*impl, x);
    x->ctx_reg.Set(ctx.OnDone([weak, wimpl, ctx] {
      auto x = weak.lock();
      auto impl = wimpl.lock();
      if (x && impl) http_platform::Abort(*impl, x, Error::Wrap(x->op, ctx.Err()));
    }));
  };
  R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init), asio::use_awaitable);
  x->ctx_reg.Release();
  co_return r;
}

}  // namespace copse
