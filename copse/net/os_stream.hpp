// The operating system's sockets behind the stream interfaces of stream.hpp.
//
// Each socket lives on its own strand of the event loop: every call posts its
// work there, so Close, CloseWrite and the deadline setters are safe from any
// thread while other tasks read or write, and wake them promptly (Closed or
// Timeout). Reads and writes support per-operation cancellation, so racing
// one against a timer with awaitable operators works (the loser gives
// Cancelled). Errors read like "read tcp 127.0.0.1:5->127.0.0.1:80: i/o
// timeout"; the end of the peer's sending side is "EOF" of kind Eof;
// connection refused or reset is kind Refused.
//
// Dialling is in dial.cpp, listening in listen.cpp, the TCP and UDP sockets
// in tcp.cpp and udp.cpp, and the strand and deadlines under them all in
// socket_core.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/stream.hpp"

namespace copse {

// Connects to address ("host:port", "[v6]:port"); names are resolved through
// ResolveHost and the addresses tried in order, sharing out what is left of
// the timeout (0 means no limit of its own; ctx still bounds it). The stream
// has TCP_NODELAY set. Must be awaited from a coroutine on the event loop;
// the stream's strand is made from the caller's executor.
asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context ctx, std::string address, Duration timeout);

// Listens on address; an empty host listens on every interface (IPv6 and
// IPv4 together where the system has IPv6), port 0 picks a free port (see
// Addr()). The host must be an IP literal or "localhost".
Result<std::shared_ptr<StreamListener>> ListenTCP(const asio::any_io_executor& ex, std::string address);
// The same on the current Runtime's event loop.
Result<std::shared_ptr<StreamListener>> ListenTCP(std::string address);

// The bound, listening acceptor behind ListenTCP, for code that hands
// accepted descriptors to a library which drives the socket itself (libssh).
Result<asio::ip::tcp::acceptor> ListenAcceptor(const asio::any_io_executor& ex, std::string address);

// An unconnected UDP socket bound to address (rules as for ListenTCP).
Result<std::shared_ptr<PacketConn>> ListenUDP(const asio::any_io_executor& ex, std::string address);
Result<std::shared_ptr<PacketConn>> ListenUDP(std::string address);

// A UDP socket connected to address (the name resolved; its first IPv4
// address used, else its first address): only that peer's datagrams are
// received.
asio::awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(Context ctx, std::string address);

}  // namespace copse
