// Load for the tunnel benchmarks, on plain kernel sockets:
//   tunnel_load sink HOST:PORT                 discard every byte of every connection
//   tunnel_load send HOST PORT BYTES STREAMS [THOST TPORT]
//                                              send BYTES over STREAMS connections (with a tunnel
//                                              header naming THOST:TPORT first when given), print Mbit/s
//   tunnel_load forward HOST:PORT THOST:TPORT  a plain TCP forwarder (thread per connection)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::pair<std::string, std::string> split(const std::string& hp) {
  auto c = hp.rfind(':');
  std::string h = hp.substr(0, c);
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return {h, hp.substr(c + 1)};
}

int dial(const std::string& host, const std::string& port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

int listenOn(const std::string& hp) {
  auto [h, p] = split(hp);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  printf("listening on port %d\n", port);
  fflush(stdout);
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

void pipeOneWay(int from, int to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n <= 0 || !sendAll(to, buf.data(), n)) break;
  }
  shutdown(to, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 3) {
    int l = listenOn(argv[2]);
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        std::vector<char> buf(256 * 1024);
        while (read(c, buf.data(), buf.size()) > 0) {
        }
        close(c);
      }).detach();
    }
  }
  if (mode == "forward" && argc == 4) {
    int l = listenOn(argv[2]);
    auto [th, tp] = split(argv[3]);
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, th = th, tp = tp] {
        int t = dial(th, tp);
        if (t < 0) {
          close(c);
          return;
        }
        int one = 1;
        setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread back(pipeOneWay, t, c);
        pipeOneWay(c, t);
        back.join();
        close(t);
        close(c);
      }).detach();
    }
  }
  if (mode == "send" && (argc == 6 || argc == 8)) {
    const std::string host = argv[2], port = argv[3];
    const long long total = atoll(argv[4]);
    const int streams = atoi(argv[5]);
    std::string header;
    if (argc == 8) {
      std::string th = argv[6];
      header = "{\"proto\":\"tcp\",\"host\":\"" + th + "\",\"port\":" + argv[7] + "}\n";
    }
    std::atomic<long long> sent{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++) {
      ts.emplace_back([&, i] {
        int fd = dial(host, port);
        if (fd < 0) return;
        if (!header.empty()) sendAll(fd, header.data(), header.size());
        std::vector<char> buf(256 * 1024, 'x');
        long long left = total / streams + (i < total % streams ? 1 : 0);
        while (left > 0) {
          size_t k = std::min<long long>(left, buf.size());
          if (!sendAll(fd, buf.data(), k)) break;
          left -= k;
          sent += k;
        }
        shutdown(fd, SHUT_WR);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
      });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("sent %lld bytes on %d streams in %.3f s: %.1f Mbit/s\n", sent.load(), streams, secs,
           sent.load() * 8 / secs / 1e6);
    return sent.load() == total ? 0 : 1;
  }
  fprintf(stderr, "usage: tunnel_load sink HOST:PORT | send HOST PORT BYTES STREAMS [THOST TPORT] | forward HOST:PORT THOST:TPORT\n");
  return 2;
}
