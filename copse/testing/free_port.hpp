// A TCP port that was free a moment ago, for a program that binds it
// itself (a child process, a server configured by text). Another process may
// take it in between; where the test can hold the socket, hold it instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace copse::testing {

// A port on ip (an IPv4 or IPv6 literal), or 0 when nothing can be bound
// there (a machine without IPv6 loopback, say).
inline uint16_t FreePort(const std::string& ip = "127.0.0.1") {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return 0;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) return 0;
  return ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

}  // namespace copse::testing
