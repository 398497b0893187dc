// SMTP load for the mail relay benchmarks (plain blocking sockets, one
// thread per client):
//
//   mail_load rate HOST PORT CLIENTS SECONDS BYTES
//       each client sends messages of BYTES back to back on one connection
//       for SECONDS; prints the messages per second accepted by the edge.
//   mail_load one HOST PORT BYTES
//       one message of BYTES; prints the time it took and the final reply.
//   mail_load many HOST PORT CLIENTS BYTES
//       CLIENTS messages of BYTES at once, one per connection; prints how
//       many the edge took and how many the relay refused for want of room
//       (452, at DATA or after the message).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  Conn(const char* host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) Fail("send");
      off += static_cast<size_t>(n);
    }
  }
  // The code of one reply.
  int Code() {
    for (;;) {
      std::string line = Line();
      if (line.size() >= 4 && line[3] == '-') continue;
      return std::atoi(line.c_str());
    }
  }
  // The last line of one reply; exits when its code is not want.
  std::string Expect(int want) {
    for (;;) {
      std::string line = Line();
      if (line.size() >= 4 && line[3] == '-') continue;
      if (std::atoi(line.c_str()) != want) {
        std::fprintf(stderr, "mail_load: wanted %d, got: %s\n", want, line.c_str());
        std::exit(1);
      }
      return line;
    }
  }

 private:
  std::string Line() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) Fail("recv");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  [[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "mail_load: %s failed\n", what);
    std::exit(1);
  }
  int fd_;
  std::string buf_;
};

// A message whose text is bytes long: lines of 78 letters.
std::string Message(size_t bytes) {
  std::string m = "Subject: bench\r\n\r\n";
  const std::string line = std::string(78, 'x') + "\r\n";
  while (m.size() + line.size() <= bytes) m += line;
  m += std::string(bytes > m.size() ? bytes - m.size() : 0, 'y');
  return m + "\r\n.\r\n";
}

std::string SendOne(Conn& c, const std::string& msg) {
  c.Send("MAIL FROM:<bench@site.example>\r\n");
  c.Expect(250);
  c.Send("RCPT TO:<ops@example.org>\r\n");
  c.Expect(250);
  c.Send("DATA\r\n");
  c.Expect(354);
  c.Send(msg);
  return c.Expect(250);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rate" && argc == 7) {
    const char* host = argv[2];
    const int port = std::atoi(argv[3]);
    const int clients = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const std::string msg = Message(std::strtoull(argv[6], nullptr, 10));
    std::atomic<long> sent{0};
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) {
      ts.emplace_back([&] {
        Conn c(host, port);
        c.Expect(220);
        c.Send("EHLO bench\r\n");
        c.Expect(250);
        while (Clock::now() < end) {
          SendOne(c, msg);
          sent++;
        }
        c.Send("QUIT\r\n");
        c.Expect(221);
      });
    }
    for (auto& t : ts) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d client(s): %ld messages in %.1f s: %.0f messages/s\n", clients, sent.load(), took,
                static_cast<double>(sent.load()) / took);
    return 0;
  }
  if (mode == "one" && argc == 5) {
    Conn c(argv[2], std::atoi(argv[3]));
    const std::string msg = Message(std::strtoull(argv[4], nullptr, 10));
    c.Expect(220);
    const auto start = Clock::now();
    const std::string reply = SendOne(c, msg);
    std::printf("one message of %s bytes in %.2f s: %s\n", argv[4],
                std::chrono::duration<double>(Clock::now() - start).count(), reply.c_str());
    c.Send("QUIT\r\n");
    c.Expect(221);
    return 0;
  }
  if (mode == "many" && argc == 6) {
    const char* host = argv[2];
    const int port = std::atoi(argv[3]);
    const int clients = std::atoi(argv[4]);
    const std::string msg = Message(std::strtoull(argv[5], nullptr, 10));
    std::atomic<int> taken{0}, no_room{0};
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) {
      ts.emplace_back([&] {
        Conn c(host, port);
        c.Expect(220);
        c.Send("MAIL FROM:<bench@site.example>\r\nRCPT TO:<ops@example.org>\r\n");
        c.Expect(250);
        c.Expect(250);
        c.Send("DATA\r\n");
        int code = c.Code();
        if (code == 354) {
          c.Send(msg);
          code = c.Code();
        }
        (code == 250 ? taken : no_room)++;
        if (code != 250 && code != 452) std::exit(1);
      });
    }
    for (auto& t : ts) t.join();
    std::printf("%d messages of %s bytes at once: %d taken, %d refused for want of room, in %.1f s\n", clients,
                argv[5], taken.load(), no_room.load(), std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  std::fprintf(stderr, "usage: mail_load rate HOST PORT CLIENTS SECONDS BYTES | one HOST PORT BYTES | many HOST PORT CLIENTS BYTES\n");
  return 2;
}
