// A TCP port on 127.0.0.1 where connections are refused, for as long as the
// object lives: the port is bound but never listened on, so no other test
// (or process) can take it meanwhile, unlike a port that "was just free".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace copse::testing {

// A TCP socket bound to 127.0.0.1 at a free port (not listening yet); the
// port is stored in port. Throws when that cannot be had.
inline int BoundLoopbackTcp(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("cannot bind a TCP socket on 127.0.0.1");
  }
  port = ntohs(sa.sin_port);
  return fd;
}

class RefusedPort {
 public:
  RefusedPort() { fd_ = BoundLoopbackTcp(port_); }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace copse::testing
