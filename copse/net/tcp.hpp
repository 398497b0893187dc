// TCP streams and listeners on the OS's sockets, each on a SocketCore: the
// stream reads and writes at once when the socket is ready (no hop through
// the strand), the listener takes connections close-on-exec and rides out
// transient failures.
#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "copse/net/stream.hpp"

namespace copse::sockets {

// A connected socket as a stream, with TCP_NODELAY set.
std::shared_ptr<ByteStream> NewTcpStream(asio::ip::tcp::socket s);
// A bound, listening acceptor as a listener.
std::shared_ptr<StreamListener> NewTcpListener(asio::ip::tcp::acceptor a);

}  // namespace copse::sockets
