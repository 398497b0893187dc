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
using sockets::SplitAddress;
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

// A socket (a TCP acceptor or a UDP socket) bound to a listening address,
// with errors named for verb ("listen tcp"). An empty host takes IPv6 and
// IPv4 together, or all of IPv4 where the system has no IPv6.
template <class Socket>
Result<Socket> Bind(const asio::any_io_executor& ex, const std::string& verb, const std::string& address) {
  using Endpoint = typename Socket::endpoint_type;
  const std::string op = verb + " " + address;
  auto hp = SplitAddress(verb, address);
  if (!hp) return Fail(hp.error());
  auto host = ListenHost(hp->host);
  if (!host) return Fail(Error::Wrap(op, host.error()));
  auto io = IoExecutor(ex);
  const bool any = hp->host.empty();
  Socket s(io);
  const char* step = "";
  std::error_code ec = OpenAndBind(s, Endpoint(*host, hp->port), any, step);
  if (ec && any && step == std::string_view("socket")) {
    s = Socket(io);  // no IPv6 here: all of IPv4 then
    ec = OpenAndBind(s, Endpoint(asio::ip::address_v4::any(), hp->port), false, step);
  }
  if (ec) return Fail(SystemError(op + ": " + step, ec));
  return s;
}

}  // namespace

Result<tcp::acceptor> ListenAcceptor(const asio::any_io_executor& ex, std::string address) {
  auto a = Bind<tcp::acceptor>(ex, "listen tcp", address);
  if (!a) return a;
  std::error_code ec;
  a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(SystemError("listen tcp " + address + ": listen", ec));
  return a;
}

Result<std::shared_ptr<StreamListener>> ListenTCP(const asio::any_io_executor& ex, std::string address) {
  auto a = ListenAcceptor(ex, std::move(address));
  if (!a) return Fail(a.error());
  return sockets::NewTcpListener(std::move(*a));
}

Result<std::shared_ptr<StreamListener>> ListenTCP(std::string address) { return ListenTCP(DefaultExecutor(), std::move(address)); }

Result<std::shared_ptr<PacketConn>> ListenUDP(const asio::any_io_executor& ex, std::string address) {
  auto s = Bind<udp::socket>(ex, "listen udp", address);
  if (!s) return Fail(s.error());
  return sockets::NewPacketConn(std::move(*s));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(std::string address) { return ListenUDP(DefaultExecutor(), std::move(address)); }

}  // namespace copse
