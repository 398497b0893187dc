// edge-dev's clients of the daemon's control address, on plain blocking
// sockets: a thread per direction where both flow at once.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "cmd/edge-dev/edge.hpp"
#include "copse/tunnel/tunnel.hpp"
#include "copse/tunnel/udp_frame.hpp"

namespace edge_dev {
namespace {

int DialControl(const std::string& control) {
  auto colon = control.rfind(':');
  if (control.empty() || colon == std::string::npos) {
    std::cerr << "edge-dev: this subcommand needs -control HOST:PORT of a running edge-dev serve\n";
    return -1;
  }
  std::string host = control.substr(0, colon), port = control.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    std::cerr << "edge-dev: control " << control << ": cannot resolve\n";
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::cerr << "edge-dev: control " << control << ": " << strerror(errno) << "\n";
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::write(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= k;
  }
  return true;
}
bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = ::read(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    c += k;
    n -= k;
  }
  return true;
}

// Copies fd in to out until in ends; then shuts out's sending side (a
// socket). True when in ended in order and out took everything.
bool Pump(int in, int out, bool shut) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !WriteAll(out, buf.data(), n)) return false;
  }
  if (shut) ::shutdown(out, SHUT_WR);
  return true;
}

}  // namespace

int ClientStream(const Settings& s, const std::vector<std::string>& a) {
  if (a.size() != 3) {
    std::cerr << "usage: edge-dev -control ADDR stream HOST PORT\n";
    return 2;
  }
  int fd = DialControl(s.control);
  if (fd < 0) return 1;
  copse::tunnel::Header h{s.proto.empty() ? "tcp" : s.proto, a[1], std::strtoll(a[2].c_str(), nullptr, 10)};
  if (!WriteAll(fd, "tcp\n") || !WriteAll(fd, copse::tunnel::EncodeHeader(h))) return 1;
  std::thread up([fd] { Pump(0, fd, true); });
  // The target ending its side ends only that direction: the rest of stdin
  // still goes (as netcat does). A reset ends both.
  if (Pump(fd, 1, false)) {
    up.join();
  } else {
    up.detach();
  }
  _exit(0);
}

int ClientUdp(const Settings& s, const std::vector<std::string>& a) {
  if (a.size() != 3) {
    std::cerr << "usage: edge-dev -control ADDR udp HOST PORT\n";
    return 2;
  }
  int fd = DialControl(s.control);
  if (fd < 0) return 1;
  if (!WriteAll(fd, "udp\n")) return 1;
  std::thread down([fd] {
    std::vector<char> buf(65536);
    for (;;) {
      uint8_t len[2];
      if (!ReadFull(fd, len, 2)) break;
      size_t n = (size_t(len[0]) << 8) | len[1];
      if (!ReadFull(fd, buf.data(), n)) break;
      std::string line(buf.data(), n);
      std::cout << line << std::endl;
    }
  });
  copse::tunnel::Header h{s.proto.empty() ? "udp" : s.proto, a[1], std::strtoll(a[2].c_str(), nullptr, 10)};
  const std::string hj = copse::json::Encode(h);
  bool first = !s.no_header;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string d = first ? copse::tunnel::EncodeHeaderFrame(hj, line) : copse::tunnel::EncodeDataFrame(line);
    first = false;
    uint8_t len[2] = {uint8_t(d.size() >> 8), uint8_t(d.size())};
    if (!WriteAll(fd, len, 2) || !WriteAll(fd, d)) break;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(s.wait));
  std::cout.flush();
  _exit(0);
}

int ClientCommand(const Settings& s, const std::string& cmd, bool until_stdin_ends) {
  int fd = DialControl(s.control);
  if (fd < 0) return 1;
  if (!WriteAll(fd, cmd + "\n")) return 1;
  if (until_stdin_ends) {
    std::thread wait([fd] {
      char b[256];
      while (::read(0, b, sizeof b) > 0) {
      }
      ::shutdown(fd, SHUT_WR);
    });
    wait.detach();
  }
  Pump(fd, 1, false);
  _exit(0);
}

}  // namespace edge_dev
