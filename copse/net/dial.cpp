// Dialling: TCP through each address of a name in turn, UDP to one of them.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/own_strand.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/net/resolve.hpp"
#include "copse/net/socket_core.hpp"
#include "copse/net/tcp.hpp"
#include "copse/net/udp.hpp"

namespace copse {

using asio::ip::tcp;
using asio::ip::udp;
using sockets::IoExecutor;
using sockets::OpenCloexec;
using sockets::SplitAddress;
using sockets::SystemError;

namespace {

using namespace asio::experimental::awaitable_operators;

// How one connection attempt ended: connected or failed, out of time
// (index 1), or the context ended (index 2).
using ConnectEnd = std::variant<std::tuple<std::error_code>, std::tuple<std::error_code>, std::monostate>;

// One connection attempt, raced against its deadline and the context (run
// through OnOwnStrand).
asio::awaitable<ConnectEnd> ConnectBefore(std::shared_ptr<tcp::socket> sock, tcp::endpoint ep, Time until, Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(until);
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  co_return co_await (sock->async_connect(ep, token) || timer.async_wait(token) || ctx.Wait());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context ctx, std::string address, Duration timeout) {
  const std::string op = "dial tcp " + address;
  auto hp = SplitAddress("dial tcp", address);
  if (!hp) co_return Fail(hp.error());
  auto [dctx, cancel] = timeout > Duration::zero() ? Context::WithTimeout(ctx, timeout) : Context::WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto addrs = co_await ResolveHost(dctx, hp->host, hp->port);
  if (!addrs) {
    if (addrs.error().kind() == ErrorKind::Timeout) co_return Fail(op + ": i/o timeout", ErrorKind::Timeout);
    co_return Fail(Error::Wrap(op, addrs.error()));
  }
  auto ex = IoExecutor(co_await asio::this_coro::executor);
  std::optional<Error> first;
  for (std::size_t i = 0; i < addrs->size(); i++) {
    const AddrPort& a = (*addrs)[i];
    const std::string aop = "dial tcp " + a.String();
    if (dctx.Done()) break;
    // Each address gets an even share of the time left, so one silent
    // address does not use it all (at least 2 s when there is that much).
    std::optional<Time> until = dctx.Deadline();
    if (until && addrs->size() - i > 1) {
      auto left = *until - Clock::now();
      auto share = left / static_cast<long>(addrs->size() - i);
      until = Clock::now() + std::min<Duration>(left, std::max<Duration>(share, std::chrono::seconds(2)));
    }
    const Time give_up = until.value_or(Clock::now() + std::chrono::hours(24));  // far off, without overflow
    auto sock = std::make_shared<tcp::socket>(ex);
    if (auto ec = OpenCloexec(*sock, tcp::endpoint(a.addr, a.port).protocol())) {
      if (!first) first = SystemError(aop + ": socket", ec);
      continue;
    }
    auto attempt = ConnectBefore(sock, tcp::endpoint(a.addr, a.port), give_up, dctx);
    ConnectEnd r = co_await OnOwnStrand(std::move(attempt));
    Error err;
    if (r.index() == 0) {
      auto [ec] = std::get<0>(r);
      if (!ec) co_return sockets::NewTcpStream(std::move(*sock));
      err = SystemError(aop + ": connect", ec);
    } else if (r.index() == 1 || dctx.Err().kind() == ErrorKind::Timeout) {
      err = Error(aop + ": i/o timeout", ErrorKind::Timeout);
    } else {
      err = Error(aop + ": operation was canceled", ErrorKind::Cancelled);
    }
    if (!first) first = err;
  }
  if (first) co_return Fail(*first);
  if (dctx.Err().kind() == ErrorKind::Timeout) co_return Fail(op + ": i/o timeout", ErrorKind::Timeout);
  co_return Fail(op + ": operation was canceled", ErrorKind::Cancelled);
}

asio::awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(Context ctx, std::string address) {
  const std::string op = "dial udp " + address;
  auto hp = SplitAddress("dial udp", address);
  if (!hp) co_return Fail(hp.error());
  auto addrs = co_await ResolveHost(ctx, hp->host, hp->port);
  if (!addrs) co_return Fail(Error::Wrap(op, addrs.error()));
  // A datagram socket cannot tell a live peer from a missing one, so take an
  // IPv4 address when there is one: IPv4 servers and dual-stack servers both
  // receive it ("localhost" often lists ::1 first).
  AddrPort a = addrs->front();
  for (const auto& c : *addrs) {
    if (c.addr.is_v4()) {
      a = c;
      break;
    }
  }
  udp::socket s(IoExecutor(co_await asio::this_coro::executor));
  udp::endpoint ep(a.addr, a.port);
  std::error_code ec = OpenCloexec(s, ep.protocol());
  if (!ec) s.connect(ep, ec);  // a connected datagram socket only sets its peer: never blocks
  if (ec) co_return Fail(SystemError(op, ec));
  co_return sockets::NewDatagramConn(std::move(s), a);
}

}  // namespace copse
