// UDP sockets on the OS's sockets, each on a SocketCore: unconnected ones
// that receive from and send to any address (IPv4 peers of a dual-stack
// socket seen as IPv4), and connected ones that hear only their peer.
#pragma once

#include <memory>

#include <asio/ip/udp.hpp>

#include "copse/net/addr.hpp"
#include "copse/net/stream.hpp"

namespace copse::sockets {

// A bound socket as an unconnected datagram socket.
std::shared_ptr<PacketConn> NewPacketConn(asio::ip::udp::socket s);
// A socket connected to remote as a datagram connection.
std::shared_ptr<DatagramConn> NewDatagramConn(asio::ip::udp::socket s, AddrPort remote);

}  // namespace copse::sockets
