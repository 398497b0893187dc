// Test fixtures for mail sessions: a scripted edge on loopback (what the
// tunnel would lead to), a Host that routes to it, and a blocking SMTP
// client. Everything waits for conditions with generous limits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "copse/base/context.hpp"
#include "copse/base/json.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/free_port.hpp"
#include "copse/tunnel/mail.hpp"
#include "mailegress/mailegress.hpp"
#include "tests/edge_harness.hpp"

namespace mailegress::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline constexpr auto kLimit = 20s;

using copse::testing::FreePort;
using edge_e2e::SendAll;

inline int ListenLoopback(int& port) {
  int fd = edge_e2e::BindSocket("127.0.0.1", SOCK_STREAM);
  if (fd < 0 || ::listen(fd, 64) != 0) std::abort();
  port = edge_e2e::BoundPort(fd);
  return fd;
}

// Reads one byte within the limit: the byte, -1 at end of stream or error, -2 at the limit.
inline int ReadByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -2;
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 1 ? static_cast<unsigned char>(c) : -1;
}

// One request the edge received: its line (without the line feed) and, for
// "body", the bytes after it.
struct EdgeRequest {
  std::string line;
  copse::tunnel::MailMsg msg;
  std::string body;
};

// The edge's end of port 9113, scripted: answer(request) gives the reply,
// nothing to stay silent, or Drop() to close the stream without a reply.
// Records every stream and request.
class FakeEdge {
 public:
  using Answer = std::function<std::optional<copse::tunnel::MailReply>(const EdgeRequest&)>;
  static constexpr int64_t kDropCode = -1;
  static copse::tunnel::MailReply Drop() { return {kDropCode, ""}; }

  static std::optional<copse::tunnel::MailReply> Default(const EdgeRequest& r) {
    if (r.msg.Op == "rcpt") return copse::tunnel::MailReply{250, "2.1.5 ok"};
    if (r.msg.Op == "data") return copse::tunnel::MailReply{354, "go ahead"};
    if (r.msg.Op == "body") return copse::tunnel::MailReply{250, "2.0.0 queued as Q1"};
    return copse::tunnel::MailReply{250, "2.0.0 ok"};
  }

  explicit FakeEdge(Answer answer = Default) : answer_(std::move(answer)) {
    fd_ = ListenLoopback(port);
    th_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeEdge() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.join();
  }
  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }

  // Requests per stream, in the order the streams were opened.
  std::vector<std::vector<EdgeRequest>> Streams() {
    std::lock_guard lk(mu_);
    return streams_;
  }
  std::vector<std::string> Ops(size_t stream) {
    std::vector<std::string> out;
    auto s = Streams();
    if (stream < s.size()) {
      for (const auto& r : s[stream]) out.push_back(r.msg.Op);
    }
    return out;
  }
  int Opened() {
    std::lock_guard lk(mu_);
    return static_cast<int>(streams_.size());
  }
  // Streams the agent has closed (end of stream seen).
  int Closed() { return closed_.load(); }
  bool WaitClosed(int n) {
    const auto end = SteadyClock::now() + kLimit;
    while (closed_.load() < n && SteadyClock::now() < end) std::this_thread::sleep_for(2ms);
    return closed_.load() >= n;
  }

  int port = 0;

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      size_t idx = streams_.size();
      streams_.emplace_back();
      open_.push_back(c);
      conns_.emplace_back([this, c, idx] { Serve(c, idx); });
    }
  }
  void Serve(int c, size_t idx) {
    std::string buf;
    auto fill = [&]() {
      char tmp[65536];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        if (!fill()) return Finish(c);
      }
      EdgeRequest r;
      r.line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto m = copse::json::Decode<copse::tunnel::MailMsg>(r.line);
      if (m) r.msg = *m;
      if (r.msg.Op == "body") {
        while (static_cast<int64_t>(buf.size()) < r.msg.Len) {
          if (!fill()) return Finish(c);
        }
        r.body = buf.substr(0, static_cast<size_t>(r.msg.Len));
        buf.erase(0, static_cast<size_t>(r.msg.Len));
      }
      Answer answer;
      {
        std::lock_guard lk(mu_);
        streams_[idx].push_back(r);
        answer = answer_;
      }
      auto reply = answer(r);
      if (reply && reply->Code == kDropCode) return Finish(c);
      if (reply && !SendAll(c, copse::json::Encode(*reply) + "\n")) return Finish(c);
    }
  }
  void Finish(int c) {
    closed_++;
    std::lock_guard lk(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  int fd_;
  std::thread th_;
  std::mutex mu_;
  Answer answer_;
  std::vector<std::vector<EdgeRequest>> streams_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::atomic<int> closed_{0};
};

// Dials the fake edge's loopback port whatever tunnel address is asked for;
// remembers the addresses asked for.
class LoopbackTunnel : public TunnelDialer {
 public:
  explicit LoopbackTunnel(int port) : port_(port) {}
  asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> DialTCP(copse::Context ctx,
                                                                            std::string address) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(address);
    }
    if (port_ == 0) {
      // An edge that never accepts: the dial lasts until its context ends.
      co_await ctx.Wait();
      co_return copse::Fail("dial tcp " + address + ": i/o timeout", copse::ErrorKind::Timeout);
    }
    co_return co_await copse::DialTCP(ctx, "127.0.0.1:" + std::to_string(port_), 0s);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  int port_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class FakeHost : public Host {
 public:
  FakeHost() { std::tie(ctx_, cancel_) = copse::Context::WithCancel(copse::Context::Background()); }
  mailegress::EdgeRoute EdgeRoute(const std::string& edge_id) override {
    std::lock_guard lk(mu_);
    mailegress::EdgeRoute r;
    r.tunnel = tunnel_;
    if (auto it = edges_.find(edge_id); it != edges_.end()) r.ip = it->second;
    return r;
  }
  copse::Context RunContext() override { return ctx_; }

  void SetTunnel(std::shared_ptr<TunnelDialer> t) {
    std::lock_guard lk(mu_);
    tunnel_ = std::move(t);
  }
  void SetEdge(const std::string& id, const std::string& ip) {
    std::lock_guard lk(mu_);
    edges_[id] = ip;
  }
  void Stop() { cancel_(); }

 private:
  std::mutex mu_;
  std::shared_ptr<TunnelDialer> tunnel_;
  std::map<std::string, std::string> edges_;
  copse::Context ctx_ = copse::Context::Background();
  copse::CancelFunc cancel_;
};

// A blocking SMTP client.
class Client {
 public:
  explicit Client(int port) : fd_(edge_e2e::DialTcp("127.0.0.1", port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Ok() const { return fd_ >= 0; }

  bool Send(std::string_view s) { return SendAll(fd_, s); }
  // One line without its CR LF; "<eof>" when the server closed, "<timeout>" at the limit.
  std::string Line(std::chrono::milliseconds limit = kLimit) {
    std::string line;
    for (;;) {
      const int c = ReadByte(fd_, limit);
      if (c == -1) return line.empty() ? "<eof>" : line + "<eof>";
      if (c == -2) return "<timeout>";
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // A whole reply: its lines joined by "|".
  std::string Reply() {
    std::string out;
    for (;;) {
      std::string l = Line();
      out += l;
      if (l.size() < 4 || l[3] != '-') return out;
      out += "|";
    }
  }
  std::string Cmd(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Reply();
  }
  // True once the server has closed the connection (nothing else arrives).
  bool ClosedByServer(std::chrono::milliseconds limit = kLimit) {
    for (;;) {
      const int c = ReadByte(fd_, limit);
      if (c == -1) return true;
      if (c == -2) return false;
    }
  }

 private:
  int fd_;
};

inline std::string B64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// One relay's accept loop on loopback, its edge scripted.
struct Relay {
  explicit Relay(MailSpec spec, Timers t = {}, FakeEdge::Answer answer = FakeEdge::Default) : edge(answer) {
    tunnel = std::make_shared<LoopbackTunnel>(edge.port);
    host->SetTunnel(tunnel);
    host->SetEdge("e1", "10.90.0.1");
    ln = *copse::ListenTCP(rt.executor(), "127.0.0.1:0");
    port = ln->Addr().port;
    copse::Spawn(rt.executor(), serveMail(ln, std::move(spec), host, t), "relay");
  }
  ~Relay() {
    ln->Close();
    host->Stop();
  }
  std::unique_ptr<Client> Connect() {
    auto c = std::make_unique<Client>(port);
    EXPECT_EQ(c->Line(), "220 mail-egress ESMTP ready");
    return c;
  }

  copse::Runtime rt{2};
  FakeEdge edge;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<LoopbackTunnel> tunnel;
  std::shared_ptr<copse::StreamListener> ln;
  int port = 0;
};

}  // namespace mailegress::testing
