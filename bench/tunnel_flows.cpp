// Two edges against one agent: edge 1 opens many UDP flows (one header
// datagram each, to an echo target), then edge 2 opens one UDP flow and one
// TCP stream and times their answers; the agent's resident memory and open
// descriptors idle, with the flows, and once the flows have ended.
//
//   tunnel_flows KEY1 KEY2 AGENT_PUB AGENT_IP AGENT_FILE FLOWS
//
// Prints "ports P1 P2" (the edges' WireGuard ports, 10.90.0.1 and 10.90.0.3)
// and waits for AGENT_FILE to name the agent ("PID HOST:PORT", its status
// endpoint, which must answer throughout) and for a handshake with both
// edges. Figures only; the caller compares them with the goals.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/runtime.hpp"
#include "copse/base/text.hpp"
#include "copse/tunnel/header.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long StatusKib(int pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int OpenFds(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// One GET of the status endpoint's /metrics, within a second: the body, or
// empty when it did not answer.
std::string Metrics(const std::string& addr) {
  auto c = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::atoi(addr.c_str() + c + 1));
  inet_pton(AF_INET, addr.substr(0, c).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n";
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    }
  }
  close(fd);
  return out;
}

long Metric(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 2);
}

// A UDP echo on loopback, on a thread of its own.
uint16_t UdpEcho() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread([fd] {
    char buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }).detach();
  return ntohs(sa.sin_port);
}

// A TCP echo on loopback: a thread per connection.
uint16_t TcpEcho() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 64);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        char buf[4096];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) (void)!write(c, buf, n);
        close(c);
      }).detach();
    }
  }).detach();
  return ntohs(sa.sin_port);
}

// Waits for a reply on s within limit; true when one came.
asio::awaitable<bool> Reply(std::shared_ptr<copse::DatagramConn> s, copse::Duration limit) {
  s->SetReadDeadline(copse::Clock::now() + limit);
  std::vector<uint8_t> buf(2048);
  auto n = co_await s->Receive(buf);
  co_return bool(n);
}

// Edge 2's UDP flow: the time to its first reply, or -1.
asio::awaitable<double> UdpRoundTrip(std::shared_ptr<copse::wg::Device> e, std::string agent, uint16_t echo) {
  auto s = e->DialUDP(agent + ":9112");
  if (!s) co_return -1;
  const auto t0 = Clock::now();
  const std::string h = copse::tunnel::EncodeHeader({"udp", "127.0.0.1", echo});
  (void)co_await (*s)->Send(copse::AsBytes(copse::tunnel::EncodeHeaderFrame(h.substr(0, h.size() - 1), "hello")));
  const bool ok = co_await Reply(*s, 5s);
  (*s)->Close();
  co_return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

// Edge 2's TCP stream: the time from the dial to its echoed bytes, or -1.
asio::awaitable<double> TcpRoundTrip(std::shared_ptr<copse::wg::Device> e, std::string agent, uint16_t echo) {
  const auto t0 = Clock::now();
  auto [ctx, cancel] = copse::Context::WithTimeout(copse::Context::Background(), 5s);
  auto s = co_await e->DialContext(ctx, "tcp", agent + ":9111");
  cancel();
  if (!s) co_return -1;
  (*s)->SetReadDeadline(copse::Clock::now() + 5s);
  const std::string msg = copse::tunnel::EncodeHeader({"tcp", "127.0.0.1", echo}) + "hello";
  (void)co_await (*s)->WriteAll(copse::AsBytes(msg));
  std::vector<uint8_t> buf(16);
  std::size_t got = 0;
  while (got < 5) {
    auto n = co_await (*s)->ReadSome(std::span(buf.data() + got, buf.size() - got));
    if (!n) break;
    got += *n;
  }
  (*s)->Close();
  co_return got >= 5 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: tunnel_flows KEY1 KEY2 AGENT_PUB AGENT_IP AGENT_FILE FLOWS\n";
    return 2;
  }
  const std::string agent_ip = argv[4];
  const int flows = std::atoi(argv[6]);
  copse::Runtime rt;
  auto hex = copse::wg::toHex(argv[3]);
  if (!hex) return 1;
  std::shared_ptr<copse::wg::Device> edges[2];
  const char* addrs[2] = {"10.90.0.1", "10.90.0.3"};
  for (int i = 0; i < 2; i++) {
    auto d = copse::wg::Device::New(rt.executor(), argv[1 + i], asio::ip::make_address(addrs[i]), 0);
    if (!d) {
      std::cerr << "tunnel_flows: " << d.error().message() << "\n";
      return 1;
    }
    edges[i] = *d;
    if (!edges[i]->Configure("public_key=" + *hex + "\nreplace_allowed_ips=true\nallowed_ip=" + agent_ip + "/32\n")) {
      return 1;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the caller reads the lines as they come
  std::cout << "ports " << edges[0]->ListenPort() << " " << edges[1]->ListenPort() << std::endl;
  const uint16_t uecho = UdpEcho(), techo = TcpEcho();

  int pid = 0;
  std::string status;
  for (int i = 0; i < 600 && status.empty(); i++) {
    std::ifstream(argv[5]) >> pid >> status;
    if (status.empty()) std::this_thread::sleep_for(100ms);
  }
  for (int i = 0; i < 600 && (edges[0]->Handshakes().empty() || edges[1]->Handshakes().empty()); i++) {
    std::this_thread::sleep_for(100ms);
  }
  if (pid == 0 || edges[1]->Handshakes().empty()) {
    std::cerr << "tunnel_flows: no agent, or no handshake with both edges\n";
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const long idle = StatusKib(pid, "VmRSS:");
  const int idle_fds = OpenFds(pid);
  std::printf("agent idle: RSS %.1f MiB, %d descriptors open (soft limit: %s)\n", idle / 1024.0, idle_fds,
              [&] {
                std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
                std::string line;
                while (std::getline(f, line)) {
                  if (line.rfind("Max open files", 0) == 0) {
                    std::istringstream in(line.substr(14));
                    std::string soft;
                    in >> soft;
                    return soft;
                  }
                }
                return std::string("?");
              }()
                  .c_str());

  // Edge 1's flows, each a socket of its stack with one header datagram.
  std::vector<std::shared_ptr<copse::DatagramConn>> socks;
  const std::string h = copse::tunnel::EncodeHeader({"udp", "127.0.0.1", uecho});
  const std::string frame = copse::tunnel::EncodeHeaderFrame(h.substr(0, h.size() - 1), "ping");
  const auto f0 = Clock::now();
  rt.BlockOn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < flows; i++) {
      auto s = edges[0]->DialUDP(agent_ip + ":9112");
      if (!s) continue;
      (void)co_await (*s)->Send(copse::AsBytes(frame));
      socks.push_back(*s);
      if (i % 8 == 7) {  // the agent's queues are bounded: let them drain
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  }());
  // The agent has taken them all in once its count of opened flows stops moving.
  long opened = -1, was = -2;
  for (int i = 0; i < 100 && opened != was; i++) {
    was = opened;
    std::this_thread::sleep_for(300ms);
    opened = Metric(Metrics(status), "tamarin_udp_flows_total");
  }
  std::printf("edge 1 sent %zu flows' headers in %.1f s; the agent opened %ld flows, %ld open now\n", socks.size(),
              std::chrono::duration<double>(Clock::now() - f0).count(), opened,
              Metric(Metrics(status), "tamarin_udp_flows_open"));

  const double udp_ms = rt.BlockOn(UdpRoundTrip(edges[1], agent_ip, uecho));
  const double tcp_ms = rt.BlockOn(TcpRoundTrip(edges[1], agent_ip, techo));
  const std::string m = Metrics(status);
  std::printf("edge 2 meanwhile: UDP flow answered in %s, TCP stream echoed in %s (goal: each within 1 s);"
              " status endpoint %s\n",
              udp_ms < 0 ? "NO ANSWER" : (std::to_string(int(udp_ms)) + " ms").c_str(),
              tcp_ms < 0 ? "NO ANSWER" : (std::to_string(int(tcp_ms)) + " ms").c_str(),
              m.empty() ? "NOT ANSWERING" : "answering");
  const long open = Metric(m, "tamarin_udp_flows_open");
  const long held = StatusKib(pid, "VmRSS:");
  std::printf("agent with the flows: RSS %.1f MiB, %+.1f MiB from idle: %.0f bytes per flow opened, %.0f per flow"
              " open (goal: at most 8 KiB); %d descriptors open\n",
              held / 1024.0, (held - idle) / 1024.0, (held - idle) * 1024.0 / std::max<long>(opened, 1),
              (held - idle) * 1024.0 / std::max<long>(open, 1), OpenFds(pid));

  // No more datagrams: the sweeper ends the flows 60 to 75 s on.
  const auto q0 = Clock::now();
  while (Metric(Metrics(status), "tamarin_udp_flows_open") > 0 && Clock::now() - q0 < 120s) {
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(3s);  // the give-back comes a second after the last flow
  const long after = StatusKib(pid, "VmRSS:");
  std::printf("agent once the flows ended (%.0f s on): RSS %.1f MiB, %+.1f MiB from idle (goal: back to idle);"
              " %d descriptors open\n",
              std::chrono::duration<double>(Clock::now() - q0).count(), after / 1024.0, (after - idle) / 1024.0,
              OpenFds(pid));
  for (auto& s : socks) s->Close();
  for (auto& e : edges) e->Close();
  std::fflush(stdout);
  std::_Exit(0);  // the echo threads never end
}
