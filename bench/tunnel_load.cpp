// Load for the tunnel benchmarks, on plain kernel sockets:
//   tunnel_load sink HOST:PORT                 discard every byte of every connection
//   tunnel_load source HOST:PORT BYTES         send BYTES to every connection, then close it
//   tunnel_load send HOST PORT BYTES STREAMS [THOST TPORT]
//                                              send BYTES over STREAMS connections (with a tunnel
//                                              header naming THOST:TPORT first when given), print Mbit/s
//   tunnel_load pull HOST PORT THOST TPORT     read one connection (a tunnel header naming
//                                              THOST:TPORT sent first) to its end, print Mbit/s
//   tunnel_load forward HOST:PORT THOST:TPORT  a plain TCP forwarder (thread per connection)
//   tunnel_load echo HOST:PORT                 echo every byte of every connection back
//   tunnel_load rr HOST PORT COUNT [THOST TPORT]
//                                              COUNT 1-byte request/response exchanges on one
//                                              connection, print the round trip's p50 and p99
//   tunnel_load junk HOST PORT SECONDS RATE    forged WireGuard messages (initiations, responses,
//                                              cookie replies, data; random contents) at RATE per second
//                                              to a UDP port, print how many were sent
//   tunnel_load save HOST:PORT FILE            write what one connection sends to FILE, then exit
//   tunnel_load serve HOST:PORT FILE           send FILE to one connection, then exit
//   tunnel_load relay PORT UHOST:UPORT LOSS REORDER
//                                              a UDP relay on 127.0.0.1:PORT to UHOST:UPORT that drops
//                                              LOSS and swaps REORDER of the datagrams, both ways
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::pair<std::string, std::string> Split(const std::string& hp) {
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

int ListenOn(const std::string& hp) {
  auto [h, p] = Split(hp);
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

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

std::string TunnelHeader(const std::string& host, const std::string& port) {
  return "{\"proto\":\"tcp\",\"host\":\"" + host + "\",\"port\":" + port + "}\n";
}

int RequestResponse(const std::string& host, const std::string& port, long count, const std::string& header) {
  int fd = dial(host, port);
  if (fd < 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!header.empty() && !SendAll(fd, header.data(), header.size())) return 1;
  std::vector<double> us;
  us.reserve(count);
  char b = 'x';
  for (long i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!SendAll(fd, &b, 1) || read(fd, &b, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  close(fd);
  if (us.size() != size_t(count) || us.empty()) {
    fprintf(stderr, "rr: %zu of %ld exchanges\n", us.size(), count);
    return 1;
  }
  std::sort(us.begin(), us.end());
  printf("round trip over %ld exchanges: p50 %.1f us p99 %.1f us\n", count, us[us.size() / 2],
         us[us.size() * 99 / 100]);
  return 0;
}

// Datagrams of the message types an agent's port must reject cheaply, in
// equal shares: initiations and responses of the right size (a forged mac1),
// cookie replies of the right size and data messages of random size (an
// index of no session), all with random contents behind the type.
int Junk(const std::string& host, const std::string& port, double secs, long rate) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return 1;
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) return 1;
  freeaddrinfo(res);
  std::mt19937_64 rng(42);
  constexpr int kBatch = 32;
  std::vector<std::array<uint8_t, 1200>> bufs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  long sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t >= secs) break;
    if (sent >= long(t * rate)) {
      usleep(500);
      continue;
    }
    for (int i = 0; i < kBatch; ++i) {
      auto& b = bufs[i];
      for (size_t j = 0; j < b.size(); j += 8) {
        uint64_t x = rng();
        memcpy(&b[j], &x, std::min<size_t>(8, b.size() - j));
      }
      size_t len;
      switch (i % 4) {
        case 0: b[0] = 1; len = 148; break;  // initiation
        case 1: b[0] = 2; len = 92; break;   // response
        case 2: b[0] = 3; len = 64; break;   // cookie reply
        default: b[0] = 4; len = 32 + rng() % 1100; break;  // data
      }
      b[1] = b[2] = b[3] = 0;
      iov[i] = {b.data(), len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = sendmmsg(fd, msgs.data(), kBatch, 0);
    if (n > 0) sent += n;
  }
  printf("junk: sent %ld datagrams\n", sent);
  return 0;
}

void PipeOneWay(int from, int to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n <= 0 || !SendAll(to, buf.data(), n)) break;
  }
  shutdown(to, SHUT_WR);
}

int UdpSocket(const std::string& host, const std::string& port, bool bind_it) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  int rc = bind_it ? bind(fd, res->ai_addr, res->ai_addrlen) : connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    perror("udp");
    exit(1);
  }
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

// Datagrams between the client (whoever last sent to the listening socket)
// and the upstream. A datagram picked for reordering waits for the next one
// of its direction (or 10 ms) and leaves after it.
[[noreturn]] void Relay(const std::string& port, const std::string& upstream, double loss, double reorder) {
  int l = UdpSocket("127.0.0.1", port, true);
  auto [uh, up] = Split(upstream);
  int u = UdpSocket(uh, up, false);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
  printf("listening on port %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  fflush(stdout);
  sockaddr_storage client{};
  socklen_t client_len = 0;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> uni(0, 1);
  std::optional<std::vector<char>> held[2];  // 0: toward upstream, 1: toward the client
  auto out = [&](int dir, const char* p, size_t n) {
    if (dir == 0) {
      (void)send(u, p, n, 0);
    } else if (client_len) {
      (void)sendto(l, p, n, 0, reinterpret_cast<sockaddr*>(&client), client_len);
    }
  };
  std::vector<char> buf(65536);
  for (;;) {
    pollfd fds[2] = {{l, POLLIN, 0}, {u, POLLIN, 0}};
    int r = poll(fds, 2, held[0] || held[1] ? 10 : -1);
    if (r == 0) {
      for (int dir = 0; dir < 2; ++dir) {
        if (held[dir]) out(dir, held[dir]->data(), held[dir]->size());
        held[dir].reset();
      }
      continue;
    }
    for (int dir = 0; dir < 2; ++dir) {
      if (!(fds[dir].revents & POLLIN)) continue;
      ssize_t n;
      if (dir == 0) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        n = recvfrom(l, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) {
          client = from;
          client_len = from_len;
        }
      } else {
        n = recv(u, buf.data(), buf.size(), 0);
      }
      if (n <= 0 || uni(rng) < loss) continue;
      if (!held[dir] && uni(rng) < reorder) {
        held[dir].emplace(buf.data(), buf.data() + n);
        continue;
      }
      out(dir, buf.data(), size_t(n));
      if (held[dir]) out(dir, held[dir]->data(), held[dir]->size());
      held[dir].reset();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 3) {
    int l = ListenOn(argv[2]);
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
  if (mode == "source" && argc == 4) {
    int l = ListenOn(argv[2]);
    const int64_t total = atoll(argv[3]);
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, total] {
        std::vector<char> buf(256 * 1024, 'x');
        for (int64_t left = total; left > 0;) {
          size_t k = size_t(std::min<int64_t>(left, int64_t(buf.size())));
          if (!SendAll(c, buf.data(), k)) break;
          left -= int64_t(k);
        }
        close(c);
      }).detach();
    }
  }
  if (mode == "echo" && argc == 3) {
    int l = ListenOn(argv[2]);
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(64 * 1024);
        for (;;) {
          ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0 || !SendAll(c, buf.data(), n)) break;
        }
        close(c);
      }).detach();
    }
  }
  if (mode == "rr" && (argc == 5 || argc == 7)) {
    return RequestResponse(argv[2], argv[3], atol(argv[4]), argc == 7 ? TunnelHeader(argv[5], argv[6]) : "");
  }
  if (mode == "junk" && argc == 6) return Junk(argv[2], argv[3], atof(argv[4]), atol(argv[5]));
  if (mode == "forward" && argc == 4) {
    int l = ListenOn(argv[2]);
    auto [th, tp] = Split(argv[3]);
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, th = th, tp = tp] {
        int t = dial(th, tp);
        if (t < 0) {
          close(c);
          return;
        }
        // Both ways, as a forwarder must so that small replies are not held back.
        int one = 1;
        setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread back(PipeOneWay, t, c);
        PipeOneWay(c, t);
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
      header = TunnelHeader(argv[6], argv[7]);
    }
    std::atomic<long long> sent{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++) {
      ts.emplace_back([&, i] {
        int fd = dial(host, port);
        if (fd < 0) return;
        if (!header.empty()) SendAll(fd, header.data(), header.size());
        std::vector<char> buf(256 * 1024, 'x');
        long long left = total / streams + (i < total % streams ? 1 : 0);
        while (left > 0) {
          size_t k = std::min<long long>(left, buf.size());
          if (!SendAll(fd, buf.data(), k)) break;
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
  if (mode == "pull" && argc == 6) {
    int fd = dial(argv[2], argv[3]);
    if (fd < 0) return 1;
    const std::string header = TunnelHeader(argv[4], argv[5]);
    if (!SendAll(fd, header.data(), header.size())) return 1;
    shutdown(fd, SHUT_WR);
    std::vector<char> buf(256 * 1024);
    long long got = 0;
    auto start = std::chrono::steady_clock::now();
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got += n;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    printf("received %lld bytes in %.3f s: %.1f Mbit/s\n", got, secs, got * 8 / secs / 1e6);
    return got > 0 ? 0 : 1;
  }
  if ((mode == "save" || mode == "serve") && argc == 4) {
    int l = ListenOn(argv[2]);
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return 1;
    std::vector<char> buf(256 * 1024);
    if (mode == "save") {
      std::ofstream f(argv[3], std::ios::binary);
      for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) f.write(buf.data(), n);
    } else {
      std::ifstream f(argv[3], std::ios::binary);
      while (f) {
        f.read(buf.data(), std::streamsize(buf.size()));
        if (f.gcount() > 0 && !SendAll(c, buf.data(), size_t(f.gcount()))) return 1;
      }
      shutdown(c, SHUT_WR);
      while (read(c, buf.data(), buf.size()) > 0) {
      }
    }
    close(c);
    return 0;
  }
  if (mode == "relay" && argc == 6) Relay(argv[2], argv[3], atof(argv[4]), atof(argv[5]));
  fprintf(stderr,
          "usage: tunnel_load sink HOST:PORT | send HOST PORT BYTES STREAMS [THOST TPORT] | forward HOST:PORT "
          "THOST:TPORT | echo HOST:PORT | rr HOST PORT COUNT [THOST TPORT] | junk HOST PORT SECONDS RATE | save|serve HOST:PORT FILE "
          "| relay PORT UHOST:UPORT LOSS REORDER\n");
  return 2;
}
