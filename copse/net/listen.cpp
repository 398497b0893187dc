// Listening: TCP listeners and unconnected UDP sockets bound to an address.
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/net/socket_core.hpp"
#include "copse/net/tcp.hpp"
#include "copse/net/udp.hpp"

namespace copse {

using asio::ip::tcp;
using asio::ip::udp;
using sockets::IoExecutor;
using sockets::OpenCloexec;
using sockets::SystemError;

namespace {

// The address to bind for a listening address's host part.
Result<asio::ip::address> ListenHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v6::any());
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return Fail("host must be an IP address or localhost", ErrorKind::Invalid);
  return a;
}

template <class Socket, class Endpoint>
std::error_code OpenAndBind(Socket& s, const Endpoint& ep, bool any, const char*& step) {
  std::error_code ec;
  step = "socket";
  ec = OpenCloexec(s, ep.protocol());
  if (ec) return ec;
  if (any) s.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.set_option(asio::socket_base::reuse_address(true), ec);
  step = "bind";
  s.bind(ep, ec);
  return ec;
}

}  // namespace

Result<tcp::acceptor> ListenAcceptor(const asio::any_io_executor& ex, std::string address) {
  const std::string op = "listen tcp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("listen tcp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Error::Wrap(op, port.error()));
  auto host = ListenHost(hp->first);
  if (!host) return Fail(Error::Wrap(op, host.error()));
  auto io = IoExecutor(ex);
  bool any = hp->first.empty();
  tcp::acceptor a(io);
  const char* step = "";
  std::error_code ec = OpenAndBind(a, tcp::endpoint(*host, *port), any, step);
  if (ec && any && step == std::string_view("socket")) {
    a = tcp::acceptor(io);  // no IPv6 here: all of IPv4 then
    ec = OpenAndBind(a, tcp::endpoint(asio::ip::address_v4::any(), *port), false, step);
  }
  if (!ec) {
    step = "listen";
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Fail(SystemError(op + ": " + step, ec));
  return a;
}

Result<std::shared_ptr<StreamListener>> ListenTCP(const asio::any_io_executor& ex, std::string address) {
  auto a = ListenAcceptor(ex, std::move(address));
  if (!a) return Fail(a.error());
  return sockets::NewTcpListener(std::move(*a));
}

Result<std::shared_ptr<StreamListener>> ListenTCP(std::string address) { return ListenTCP(DefaultExecutor(), std::move(address)); }

Result<std::shared_ptr<PacketConn>> ListenUDP(const asio::any_io_executor& ex, std::string address) {
  const std::string op = "listen udp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("listen udp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Error::Wrap(op, port.error()));
  auto host = ListenHost(hp->first);
  if (!host) return Fail(Error::Wrap(op, host.error()));
  auto io = IoExecutor(ex);
  bool any = hp->first.empty();
  udp::socket s(io);
  const char* step = "";
  std::error_code ec = OpenAndBind(s, udp::endpoint(*host, *port), any, step);
  if (ec && any && step == std::string_view("socket")) {
    s = udp::socket(io);
    ec = OpenAndBind(s, udp::endpoint(asio::ip::address_v4::any(), *port), false, step);
  }
  if (ec) return Fail(SystemError(op + ": " + step, ec));
  return sockets::NewPacketConn(std::move(s));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(std::string address) { return ListenUDP(DefaultExecutor(), std::move(address)); }

}  // namespace copse
