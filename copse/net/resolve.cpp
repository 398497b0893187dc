#include "copse/net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <asio/async_result.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/blocking.hpp"
#include "copse/base/completion.hpp"

namespace copse {

namespace {

// Lookups have a pool of their own, so they never wait behind other
// blocking calls.
constexpr std::size_t kResolverThreadsMax = 64;

ThreadPool& ResolverPool() {
  static auto* p = new ThreadPool(kResolverThreadsMax, std::chrono::seconds(30));
  return *p;
}

Result<std::vector<AddrPort>> Lookup(const std::string& host, uint16_t port, IpFamily family) {
  addrinfo hints{};
  hints.ai_family = family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return Fail("lookup " + host + ": no such host", ErrorKind::NotFound);
    }
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<AddrPort> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    AddrPort ap{a, port};
    bool dup = false;
    for (auto& e : out) dup = dup || e == ap;
    if (!dup) out.push_back(ap);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail("lookup " + host + ": no such host", ErrorKind::NotFound);
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<AddrPort>>> ResolveHost(Context ctx, std::string host, uint16_t port,
                                                           IpFamily family) {
  using R = Result<std::vector<AddrPort>>;
  // The address parser and the system resolver both stop at a NUL byte, so
  // "127.0.0.1\0x" would reach 127.0.0.1: a name with one names no host.
  if (host.find('\0') != std::string::npos) {
    co_return Fail("lookup " + host + ": no such host", ErrorKind::NotFound);
  }
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  std::error_code ec;
  auto a = asio::ip::make_address(literal, ec);
  if (!ec) {
    if ((family == IpFamily::V4 && !a.is_v4()) || (family == IpFamily::V6 && !a.is_v6())) {
      co_return Fail("lookup " + host + ": no suitable address", ErrorKind::NotFound);
    }
    co_return std::vector<AddrPort>{AddrPort{a, port}};
  }
  if (host.empty()) co_return Fail("lookup: empty host name", ErrorKind::Invalid);
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto reg = std::make_shared<SharedRegistration>();
  auto init = [ctx_held = ctx, reg_held = reg, host, port, family](auto handler) {
    // Locals, not the captures: once the operation can complete, the
    // coroutine may resume on another thread and destroy this lambda.
    Context ctx = ctx_held;
    auto reg = reg_held;
    auto c = MakeCompletion<R>(std::move(handler));
    std::weak_ptr<Completion<R>> weak = c;
    c->OnCancel([weak] {
      if (auto c = weak.lock()) c->Complete(Fail("lookup cancelled", ErrorKind::Cancelled));
    });
    ResolverPool().Submit([c, host, port, family] { c->Complete(Lookup(host, port, family)); });
    reg->Set(ctx.OnDone([c, ctx] { c->Complete(Fail(ctx.Err())); }));
  };
  R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init), asio::use_awaitable);
  reg->Release();
  co_return r;
}

}  // namespace copse
