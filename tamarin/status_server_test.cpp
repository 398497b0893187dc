// The status endpoint's connection slots, over loopback sockets.
#include "tamarin/status_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"

namespace tamarin::status {
namespace {

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Everything the server sends until it closes (or 20 s pass).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return out + "(no end)";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK) == 0;
}

// Idle connections in every slot cannot keep a scraper out: the one that
// has waited longest makes room, and only it.
TEST(StatusServer, AScraperGetsInPastIdleConnections) {
  copse::Runtime rt{2};
  auto ln = copse::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  const uint16_t port = (*ln)->Addr().port;
  Pages pages{[] { return std::string("m 1\n"); }, [] { return std::string("{}"); }};
  asio::co_spawn(rt.executor(), Serve(*ln, pages), asio::detached);

  // The listener takes connections in the order they came.
  std::vector<int> idle;
  for (int i = 0; i < kMaxConns; i++) idle.push_back(Dial(port));
  for (int round = 0; round < 2; round++) {
    int scraper = Dial(port);
    ::send(scraper, "GET /metrics HTTP/1.1\r\n\r\n", 25, 0);
    const std::string got = ReadToEnd(scraper);
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("m 1\n"), std::string::npos) << got;
    ::close(scraper);
    // The first scraper made room; the second found it.
    for (int i = 0; i < kMaxConns; i++) {
      EXPECT_EQ(ClosedByServer(idle[i]), i == 0) << "idle connection " << i << " in round " << round;
    }
  }
  for (int fd : idle) ::close(fd);
  (*ln)->Close();
}

}  // namespace
}  // namespace tamarin::status
