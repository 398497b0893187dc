// End-to-end harness: the agent, kestrel-dev and edge-dev as real processes
// on loopback, plus small target servers on the site side. Everything waits
// for conditions with generous limits; nothing sleeps a fixed time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <iostream>

#include <gtest/gtest.h>

#include "copse/tunnel/udp_frame.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/proc.hpp"
#include "copse/wg/keys.hpp"

namespace edge_e2e {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using Clock = std::chrono::steady_clock;

using tests::BinDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, so a reader never sees half a file.
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// A child process with its standard output and error in files.
class Proc {
 public:
  Proc(std::vector<std::string> argv, const std::string& dir, const std::string& name) {
    out = dir + "/" + name + ".out";
    err = dir + "/" + name + ".err";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // A test process that is killed (a ctest timeout) takes its children along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = open("/dev/null", O_RDONLY);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Proc() { Stop(); }
  // An interrupt first (the agent ends its run on one), then a kill.
  void Stop(std::chrono::milliseconds grace = 5s) {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      int st = 0;
      for (auto end = Clock::now() + grace; Clock::now() < end && waitpid(pid_, &st, WNOHANG) == 0;) {
        std::this_thread::sleep_for(20ms);
      }
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }
  // The exit status once the process has ended by itself within limit.
  std::optional<int> Exit(std::chrono::milliseconds limit = 20s) {
    int st = 0;
    for (auto end = Clock::now() + limit; pid_ > 0 && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return std::nullopt;
  }
  std::string Out() const { return ReadFile(out); }
  std::string Err() const { return ReadFile(err); }
  // The rest of the first line of out/err that contains marker, once it appears.
  std::optional<std::string> After(const std::string& marker, bool stderr_stream = true) const {
    const std::string text = stderr_stream ? Err() : Out();
    auto p = text.find(marker);
    if (p == std::string::npos) return std::nullopt;
    auto e = text.find('\n', p);
    if (e == std::string::npos) return std::nullopt;
    return text.substr(p + marker.size(), e - p - marker.size());
  }
  std::string out, err;

 private:
  pid_t pid_ = -1;
};

// ---- plain blocking sockets --------------------------------------------

// kestrel-dev on a port of its own in dir, serving dir/config.json to
// token, with extra flags; the URL it listens on, or none (the test failed).
inline std::optional<std::string> StartKestrel(std::unique_ptr<Proc>& kestrel, const std::string& dir,
                                               const std::string& token, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{BinDir() + "/kestrel-dev", "-listen", "127.0.0.1:0", "-token", token,
                                "-config", dir + "/config.json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  kestrel = std::make_unique<Proc>(std::move(argv), dir, "kestrel");
  std::optional<std::string> url;
  if (!Eventually([&] { return (url = kestrel->After("listening on ", false)).has_value(); }, 30s)) {
    ADD_FAILURE() << "kestrel-dev did not start:\n" << kestrel->Err();
    return std::nullopt;
  }
  return url;
}

inline int DialTcp(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Reads until end of stream (true) or the limit passes (false).
inline bool ReadToEnd(int fd, std::string& out, std::chrono::milliseconds limit = 60s) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, n);
  }
}

inline bool ReadExactly(int fd, std::string& out, size_t n, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) return false;
    out.append(buf, k);
  }
  return true;
}

inline int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

inline int BindSocket(const std::string& host, int type) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP target on the site side: each connection is handed to fn on a thread.
class TcpTarget {
 public:
  TcpTarget(const std::string& host, std::function<void(int)> fn) : fn_(std::move(fn)) {
    fd_ = BindSocket(host, SOCK_STREAM);
    listen(fd_, 64);
    port = BoundPort(fd_);
    th_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted++;
        std::thread([this, c] {
          fn_(c);
          close(c);
        }).detach();
      }
    });
  }
  ~TcpTarget() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_;
  std::function<void(int)> fn_;
  std::thread th_;
};

// Echoes every byte; ends its side when the peer ends its own.
inline void Echo(int c) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!SendAll(c, std::string_view(buf, n))) break;
  }
  shutdown(c, SHUT_WR);
}

// A UDP target that answers every datagram with "re:" + the datagram.
class UdpEcho {
 public:
  explicit UdpEcho(const std::string& host) {
    fd_ = BindSocket(host, SOCK_DGRAM);
    port = BoundPort(fd_);
    th_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (n == 4 && std::memcmp(buf, "quit", 4) == 0) return;
        std::string reply = "re:" + std::string(buf, n);
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port = 0;

 private:
  int fd_;
  std::thread th_;
};

// ---- the three processes -----------------------------------------------

struct Family {
  const char* name;
  const char* loopback;   // where edge-dev's endpoint and the targets are
  const char* edge_ip;    // edge-dev's tunnel address
  const char* agent_a;    // the agent's tunnel address, and the one it moves to
  const char* agent_b;
};

inline const Family kV4{"ipv4", "127.0.0.1", "10.90.0.1", "10.90.0.2", "10.90.0.3"};
inline const Family kV6{"ipv6", "::1", "fd00:90::1", "fd00:90::2", "fd00:90::3"};

inline std::string HostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

class Site {
 public:
  explicit Site(const Family& f) : fam(f) {
    char tmpl[] = "/tmp/tamarin-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/data").c_str(), 0700);
    agent_key = *copse::wg::GenerateKey();
    agent_pub = *copse::wg::PublicKey(agent_key);
    edge_key = *copse::wg::GenerateKey();
    edge_pub = *copse::wg::PublicKey(edge_key);
    WriteFile(dir + "/data/wg.key", agent_key + "\n");
    chmod((dir + "/data/wg.key").c_str(), 0600);
  }
  ~Site() {
    agent.reset();
    // kestrel-dev lets a held poll run out before it exits: no need to wait.
    if (kestrel) kestrel->Stop(0ms);
    kestrel.reset();
    edge.reset();
    if (!getenv("TAMARIN_KEEP_E2E")) std::system(("rm -rf " + dir).c_str());
  }

  // The site with its one edge, or (with_edge false) with the edge gone.
  std::string ConfigJson(int version, const std::string& tunnel_ip, bool with_edge = true) const {
    std::ostringstream s;
    s << R"({"version":)" << version << R"(,"siteId":"s1","tunnelIp":")" << tunnel_ip << R"(","edges":[)";
    if (with_edge) {
      s << R"({"id":"e1","name":"dev edge","endpoint":")" << HostPort(fam.loopback, edge_port)
        << R"(","publicKey":")" << edge_pub << R"(","ip":")" << fam.edge_ip << R"("})";
    }
    s << "]}";
    return s.str();
  }
  void SetConfig(int version, const std::string& tunnel_ip, bool with_edge = true) {
    WriteFile(dir + "/config.json", ConfigJson(version, tunnel_ip, with_edge));
  }

  // Starts edge-dev, kestrel-dev and the agent; true once the agent and
  // edge-dev have completed a handshake.
  bool Start() {
    edge = std::make_unique<Proc>(
        std::vector<std::string>{BinDir() + "/edge-dev", "-key", edge_key, "-addr", fam.edge_ip, "-peer", agent_pub,
                                 "-peer-ip", std::string(fam.agent_a) + "," + fam.agent_b, "-listen", "0",
                                 "-control", "127.0.0.1:0", "serve"},
        dir, "edge");
    std::optional<std::string> port, control;
    if (!Eventually([&] {
          port = edge->After("WireGuard UDP port ");
          control = edge->After("control at ");
          return port && control;
        }, 30s)) {
      ADD_FAILURE() << "edge-dev did not start:\n" << edge->Err();
      return false;
    }
    edge_port = std::atoi(port->c_str());
    if (route) edge_port = route(edge_port);
    control_port = std::atoi(control->substr(control->rfind(':') + 1).c_str());
    SetConfig(1, fam.agent_a);
    const auto url = StartKestrel(kestrel, dir, "t0ken", {"-reports", dir + "/reports.txt"});
    if (!url) return false;
    agent = std::make_unique<Proc>(
        [&] {
          std::vector<std::string> argv{BinDir() + "/tamarin", "-kestrel", *url, "-token", "t0ken", "-data", dir + "/data"};
          argv.insert(argv.end(), agent_args.begin(), agent_args.end());
          return argv;
        }(),
        dir, "agent");
    if (!Eventually([&] { return edge->After("handshake with the agent completed").has_value(); }, 60s)) {
      ADD_FAILURE() << "no handshake.\nagent:\n" << agent->Err() << "\nedge:\n" << edge->Err();
      return false;
    }
    handshake_seen = Clock::now();
    return true;
  }

  std::string Reports() const { return ReadFile(dir + "/reports.txt"); }

  // A tunnelled stream through edge-dev to the agent's port 9111 (at the
  // given agent address, default the first), with header already sent.
  int Stream(const std::string& header_json, const std::string& agent_ip = "") const {
    int fd = DialTcp("127.0.0.1", control_port);
    if (fd < 0) return -1;
    SendAll(fd, "tcp " + agent_ip + "\n" + header_json + "\n");
    return fd;
  }
  std::string TcpHeader(int port, const std::string& proto = "tcp") const {
    return R"({"proto":")" + proto + R"(","host":")" + fam.loopback + R"(","port":)" + std::to_string(port) + "}";
  }

  const Family& fam;
  std::vector<std::string> agent_args;  // more flags for the agent, set before Start
  // Set before Start: the port the agent is given for edge-dev's UDP port (a relay between them).
  std::function<int(int)> route;
  std::string dir, agent_key, agent_pub, edge_key, edge_pub;
  int edge_port = 0, control_port = 0;
  Clock::time_point handshake_seen;
  std::unique_ptr<Proc> edge, kestrel, agent;
};

// A test of one site, for each address family: its three processes up, and
// their logs shown when the test fails.
class SiteTest : public ::testing::TestWithParam<const Family*> {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(*GetParam());
    ASSERT_TRUE(site_->Start());
  }
  void TearDown() override {
    if (HasFailure() && site_) {
      std::cerr << "--- agent log\n" << site_->agent->Err() << "--- edge-dev log\n" << site_->edge->Err();
    }
    site_.reset();
  }
  const char* Loopback() const { return GetParam()->loopback; }
  std::unique_ptr<Site> site_;
};

// One UDP flow through edge-dev: datagrams framed by a 2-byte length on the
// control connection.
class Flow {
 public:
  explicit Flow(const Site& s) : fd_(DialTcp("127.0.0.1", s.control_port)) { SendAll(fd_, "udp\n"); }
  ~Flow() { close(fd_); }
  void SendRaw(const std::string& d) {
    std::string f{char(d.size() >> 8), char(d.size())};
    SendAll(fd_, f + d);
  }
  void Header(const std::string& json, const std::string& payload) {
    SendRaw(copse::tunnel::EncodeHeaderFrame(json, payload));
  }
  void Data(const std::string& payload) { SendRaw(copse::tunnel::EncodeDataFrame(payload)); }
  std::optional<std::string> Reply(std::chrono::milliseconds limit = 20s) {
    std::string len;
    if (!ReadExactly(fd_, len, 2, limit)) return std::nullopt;
    size_t n = (size_t(uint8_t(len[0])) << 8) | uint8_t(len[1]);
    std::string d;
    if (!ReadExactly(fd_, d, n, limit)) return std::nullopt;
    return d;
  }

 private:
  int fd_;
};

}  // namespace edge_e2e
