// edge-dev: the development edge. A WireGuard peer of the agent with its own
// TCP/IP stack, run as a long-lived process ("serve") that serves port 9113
// of its tunnel address for mail and takes requests on a local control
// address; the other subcommands are clients of that control address:
//
//   edge-dev -key K -addr 10.90.0.1 -peer AGENT_PUB -peer-ip 10.90.0.2 -control 127.0.0.1:7000 serve
//   edge-dev -control 127.0.0.1:7000 stream HOST PORT      (stdin/stdout, like nc)
//   edge-dev -control 127.0.0.1:7000 udp HOST PORT         (a line of stdin per datagram)
//   edge-dev -control 127.0.0.1:7000 bulk HOST PORT BYTES  (prints throughput)
//   edge-dev -control 127.0.0.1:7000 pull HOST PORT        (reads each stream to its end,
//                                     prints the throughput the agent sent at)
//   edge-dev -control 127.0.0.1:7000 hold HOST PORT N [BYTES]
//                                     (N streams, each sends BYTES then idles until stdin ends)
//   edge-dev genkey | edge-dev pubkey
//
// The daemon needs no endpoint for the agent: the agent initiates (with a
// persistent keepalive) and the engine learns its address from the handshake.
//
// Control protocol, one line then raw bytes: "tcp [AGENT_IP]" splices the
// connection with a new tunnelled stream to the agent's port 9111 (the client
// writes the header itself); "udp [AGENT_IP]" carries datagrams to and from
// the agent's port 9112, each framed by a 2-byte big-endian length;
// "bulk HOST PORT BYTES STREAMS", "pull HOST PORT 0 STREAMS" and
// "hold HOST PORT N [BYTES]" run in the daemon.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "copse/base/bufio.hpp"
#include "copse/base/flags.hpp"
#include "copse/base/join.hpp"
#include "copse/base/log.hpp"
#include "copse/base/os_stream.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/base/text.hpp"
#include "copse/tunnel/mail.hpp"
#include "copse/tunnel/ports.hpp"
#include "copse/tunnel/udp_frame.hpp"
#include "copse/tunnel/tunnel.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"

namespace {

using copse::ByteStream;
using copse::Context;
using copse::Result;
using namespace std::chrono_literals;

constexpr size_t kMailBodyShown = 64 * 1024;

struct Settings {
  std::string key, addr, peer, control, proto;
  std::vector<std::string> peer_ips;
  int listen_port = 0;
  int64_t streams = 1;
  double wait = 2;
  bool no_header = false;
};

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// ---- the daemon ----------------------------------------------------------

struct Edge {
  std::shared_ptr<copse::wg::Device> dev;
  asio::ip::address agent_ip;  // where streams and flows go by default
  std::string agent_pub;
  std::atomic<uint64_t> mails{0};
};

asio::awaitable<void> watchHandshakes(std::shared_ptr<Edge> e) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  copse::wg::SystemTime seen{};
  for (;;) {
    auto hs = e->dev->Handshakes();
    if (auto it = hs.find(e->agent_pub); it != hs.end() && it->second != seen) {
      if (seen == copse::wg::SystemTime{}) copse::LogLine("edge-dev: handshake with the agent completed");
      seen = it->second;
    }
    t.expires_after(200ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One mail exchange stream: answers every request and prints it as a line
// ("mail: " and the request, with the body as "body" or, past
// kMailBodyShown bytes, as its "sha256").
asio::awaitable<void> mailConn(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn) {
  copse::BufferedReader r(conn, 4096);
  for (;;) {
    auto line = co_await r.ReadLine(64 * 1024);
    if (!line) break;
    auto msg = copse::json::Decode<copse::tunnel::MailMsg>(*line);
    auto parsed = copse::json::Parse(*line, copse::json::End::FirstValue);  // nesting bounded
    copse::json::Value rec = parsed ? std::move(*parsed) : copse::json::Value(copse::json::Value::value_t::discarded);
    copse::tunnel::MailReply reply{500, "5.5.2 unknown op"};
    if (!msg) {
      reply = {500, "5.5.2 bad request"};
    } else if (msg->Op == "rcpt") {
      reply = {250, "2.1.5 ok"};
    } else if (msg->Op == "data") {
      reply = {354, "go ahead"};
    } else if (msg->Op == "rset") {
      reply = {250, "2.0.0 ok"};
    } else if (msg->Op == "body") {
      std::string body;
      body.reserve(static_cast<size_t>(std::max<int64_t>(msg->Len, 0)));
      std::vector<uint8_t> buf(16384);
      bool ok = true;
      while (static_cast<int64_t>(body.size()) < msg->Len) {
        size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(msg->Len) - body.size());
        auto n = co_await r.ReadSome(std::span(buf.data(), want));
        if (!n) {
          ok = false;
          break;
        }
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      if (!ok) break;
      // A large body is shown by its digest, so a big message costs no
      // screenfuls (and no second copy as JSON text).
      if (body.size() <= kMailBodyShown) {
        rec["body"] = copse::json::ValidUTF8(body);
      } else {
        rec["sha256"] = sha256Hex(body);
      }
      reply = {250, fmt::format("2.0.0 queued as dev-{}", ++e->mails)};
    }
    std::string logged = rec.is_discarded() ? nlohmann::json(*line).dump() : copse::json::Dump(rec);
    std::cout << "mail: " << logged << std::endl;
    if (!co_await conn->WriteAll(copse::AsBytes(copse::json::Encode(reply) + "\n"))) break;
  }
  conn->Close();
}

asio::awaitable<void> serveMail(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    copse::Spawn(ex, mailConn(e, *c), "mail exchange");
  }
}

asio::awaitable<Result<std::shared_ptr<ByteStream>>> dialAgent(std::shared_ptr<Edge> e, asio::ip::address ip,
                                                               uint16_t port) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto r = co_await e->dev->DialContext(ctx, "tcp", copse::AddrPort{ip, port}.String());
  cancel();
  co_return r;
}

asio::awaitable<void> controlUdp(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn,
                                 std::shared_ptr<copse::BufferedReader> r, asio::ip::address ip) {
  auto sock = e->dev->DialUDP(copse::AddrPort{ip, copse::tunnel::kUdpPort}.String());
  if (!sock) {
    conn->Close();
    co_return;
  }
  auto s = *sock;
  auto up = [](std::shared_ptr<copse::BufferedReader> r, std::shared_ptr<copse::DatagramConn> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65537);
    for (;;) {
      size_t got = 0;
      auto fill = [&](size_t want) -> asio::awaitable<bool> {
        while (got < want) {
          auto n = co_await r->ReadSome(std::span(buf.data() + got, want - got));
          if (!n) co_return false;
          got += *n;
        }
        co_return true;
      };
      if (!co_await fill(2)) break;
      size_t len = (size_t(buf[0]) << 8) | buf[1];
      got = 0;
      if (!co_await fill(len)) break;
      (void)co_await s->Send(std::span<const uint8_t>(buf.data(), len));
    }
    s->Close();
  };
  auto down = [](std::shared_ptr<ByteStream> conn, std::shared_ptr<copse::DatagramConn> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65537);
    for (;;) {
      auto n = co_await s->Receive(std::span(buf.data() + 2, buf.size() - 2));
      if (!n) break;
      buf[0] = uint8_t(*n >> 8);
      buf[1] = uint8_t(*n);
      if (!co_await conn->WriteAll(std::span<const uint8_t>(buf.data(), *n + 2))) break;
    }
    conn->Close();
  };
  co_await copse::Join(up(r, s), down(conn, s));
}

asio::awaitable<void> controlBulk(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn, asio::ip::address ip,
                                  copse::tunnel::Header h, int64_t total, int64_t streams, bool pull) {
  using Clock = std::chrono::steady_clock;
  if (streams < 1) streams = 1;
  auto one = [](std::shared_ptr<Edge> e, asio::ip::address ip, copse::tunnel::Header h, int64_t n,
                std::shared_ptr<std::atomic<int64_t>> recv, std::shared_ptr<std::atomic<int64_t>> sent) -> asio::awaitable<void> {
    auto s = co_await dialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) co_return;
    auto st = *s;
    if (!co_await st->WriteAll(copse::AsBytes(copse::tunnel::EncodeHeader(h)))) co_return;
    auto writer = [](std::shared_ptr<ByteStream> st, int64_t n, std::shared_ptr<std::atomic<int64_t>> sent) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024, 'x');
      while (n > 0) {
        size_t k = static_cast<size_t>(std::min<int64_t>(n, buf.size()));
        if (!co_await st->WriteAll(std::span<const uint8_t>(buf.data(), k))) break;
        n -= k;
        *sent += k;
      }
      (void)st->CloseWrite();
    };
    auto reader = [](std::shared_ptr<ByteStream> st, std::shared_ptr<std::atomic<int64_t>> recv) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto k = co_await st->ReadSome(buf);
        if (!k) break;
        *recv += *k;
      }
    };
    co_await copse::Join(writer(st, n, sent), reader(st, recv));
    st->Close();
  };
  auto recv = std::make_shared<std::atomic<int64_t>>(0);
  auto sent = std::make_shared<std::atomic<int64_t>>(0);
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  // Each stream on a task of its own; each reports its end on the channel.
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  auto done = std::make_shared<Done>(ex, static_cast<size_t>(streams));
  for (int64_t i = 0; i < streams; i++) {
    int64_t n = total / streams + (i < total % streams ? 1 : 0);
    copse::Spawn(ex,
                 [](auto one, std::shared_ptr<Edge> e, asio::ip::address ip, copse::tunnel::Header h, int64_t n,
                    std::shared_ptr<std::atomic<int64_t>> recv, std::shared_ptr<std::atomic<int64_t>> sent,
                    std::shared_ptr<Done> done) -> asio::awaitable<void> {
                   co_await one(e, ip, h, n, recv, sent);
                   done->try_send(asio::error_code{}, 0);
                 }(one, e, ip, h, n, recv, sent, done),
                 "bulk stream");
  }
  for (int64_t i = 0; i < streams; i++) co_await done->async_receive(asio::use_awaitable);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::string line =
      pull ? fmt::format("pull: received {} bytes on {} streams in {:.3f} s: {:.1f} Mbit/s\n", recv->load(), streams, secs,
                         recv->load() * 8 / secs / 1e6)
           : fmt::format("bulk: sent {} bytes on {} streams in {:.3f} s: {:.1f} Mbit/s; received {} bytes\n",
                         sent->load(), streams, secs, sent->load() * 8 / secs / 1e6, recv->load());
  (void)co_await conn->WriteAll(copse::AsBytes(line));
  conn->Close();
}

asio::awaitable<void> controlHold(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn,
                                  std::shared_ptr<copse::BufferedReader> r, asio::ip::address ip,
                                  copse::tunnel::Header h, int64_t n, int64_t each) {
  std::vector<std::shared_ptr<ByteStream>> held;
  const std::vector<uint8_t> payload(static_cast<size_t>(std::max<int64_t>(each, 0)), 'x');
  for (int64_t i = 0; i < n; i++) {
    auto s = co_await dialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) break;
    if (!co_await (*s)->WriteAll(copse::AsBytes(copse::tunnel::EncodeHeader(h)))) break;
    if (!payload.empty() && !co_await (*s)->WriteAll(payload)) break;
    held.push_back(*s);
  }
  (void)co_await conn->WriteAll(copse::AsBytes(fmt::format("held {}\n", held.size())));
  uint8_t b[256];
  while (co_await r->ReadSome(b)) {
  }
  for (auto& s : held) s->Close();
  conn->Close();
}

asio::awaitable<void> controlConn(std::shared_ptr<Edge> e, std::shared_ptr<ByteStream> conn) {
  auto r = std::make_shared<copse::BufferedReader>(conn, 4096);
  auto line = co_await r->ReadLine(4096);
  if (!line) {
    conn->Close();
    co_return;
  }
  auto f = fields(*line);
  auto ip = e->agent_ip;
  auto agentIp = [&](size_t i) {
    if (f.size() > i) {
      asio::error_code ec;
      auto a = asio::ip::make_address(f[i], ec);
      if (!ec) ip = a;
    }
  };
  if (f.empty()) {
    conn->Close();
  } else if (f[0] == "tcp") {
    agentIp(1);
    auto s = co_await dialAgent(e, ip, copse::tunnel::kTcpPort);
    if (!s) {
      conn->Close();
      co_return;
    }
    co_await copse::tunnel::Proxy(conn, copse::tunnel::SourceOf(r), *s, copse::tunnel::SourceOf(*s));
  } else if (f[0] == "udp") {
    agentIp(1);
    co_await controlUdp(e, conn, r, ip);
  } else if (((f[0] == "bulk" || f[0] == "pull") && f.size() >= 5) || (f[0] == "hold" && f.size() >= 4)) {
    copse::tunnel::Header h{"tcp", f[1], std::strtoll(f[2].c_str(), nullptr, 10)};
    int64_t n = std::strtoll(f[3].c_str(), nullptr, 10);
    if (f[0] == "bulk" || f[0] == "pull") {
      co_await controlBulk(e, conn, ip, h, n, std::strtoll(f[4].c_str(), nullptr, 10), f[0] == "pull");
    } else {
      co_await controlHold(e, conn, r, ip, h, n, f.size() >= 5 ? std::strtoll(f[4].c_str(), nullptr, 10) : 0);
    }
  } else {
    (void)co_await conn->WriteAll(copse::AsBytes("unknown command\n"));
    conn->Close();
  }
}

asio::awaitable<void> serveControl(std::shared_ptr<Edge> e, std::shared_ptr<copse::StreamListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    copse::Spawn(ex, controlConn(e, *c), "control");
  }
}

int serve(const Settings& s) {
  // Without the agent's address the clients' streams and flows would go to 0.0.0.0.
  if (s.key.empty() || s.addr.empty() || s.peer.empty() || s.peer_ips.empty()) {
    std::cerr << "edge-dev: serve needs -key (or -key-file), -addr, -peer and -peer-ip\n";
    return 2;
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(s.addr, ec);
  if (ec) {
    std::cerr << "edge-dev: -addr " << s.addr << " is not an IP address\n";
    return 2;
  }
  auto peer_hex = copse::wg::toHex(s.peer);
  if (!peer_hex) {
    std::cerr << "edge-dev: -peer: " << peer_hex.error().message() << "\n";
    return 2;
  }
  auto pub = copse::wg::PublicKey(s.key);
  if (!pub) {
    std::cerr << "edge-dev: -key: " << pub.error().message() << "\n";
    return 2;
  }
  copse::Runtime rt;
  auto dev = copse::wg::Device::New(rt.executor(), s.key, addr, s.listen_port);
  if (!dev) {
    std::cerr << "edge-dev: " << dev.error().message() << "\n";
    return 1;
  }
  auto e = std::make_shared<Edge>();
  e->dev = *dev;
  e->agent_pub = s.peer;
  // The agent's tunnel addresses; streams and flows go to the first by default.
  std::string conf = "public_key=" + *peer_hex + "\nreplace_allowed_ips=true\n";
  for (const auto& ip : s.peer_ips) {
    auto a = asio::ip::make_address(ip, ec);
    if (ec) {
      std::cerr << "edge-dev: -peer-ip " << ip << " is not an IP address\n";
      return 2;
    }
    if (e->agent_ip.is_unspecified()) e->agent_ip = a;
    conf += fmt::format("allowed_ip={}/{}\n", a.to_string(), a.is_v4() ? 32 : 128);
  }
  if (auto r = e->dev->Configure(conf); !r) {
    std::cerr << "edge-dev: configure the agent as peer: " << r.error().message() << "\n";
    return 1;
  }
  auto mail = e->dev->ListenTCP(copse::tunnel::kMailPort);
  if (!mail) {
    std::cerr << "edge-dev: listen on port 9113: " << mail.error().message() << "\n";
    return 1;
  }
  copse::Spawn(rt.executor(), serveMail(e, *mail), "mail server");
  copse::Spawn(rt.executor(), watchHandshakes(e), "handshake watch");
  if (!s.control.empty()) {
    auto l = copse::ListenTCP(s.control);
    if (!l) {
      std::cerr << "edge-dev: control " << s.control << ": " << l.error().message() << "\n";
      return 1;
    }
    copse::Logf("edge-dev: control at {}", (*l)->Addr().String());
    copse::Spawn(rt.executor(), serveControl(e, *l), "control server");
  }
  copse::Logf("edge-dev: tunnel address {}, WireGuard UDP port {}, public key {}", addr.to_string(),
              e->dev->ListenPort(), *pub);
  copse::FlushLog();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  e->dev->Close();
  copse::FlushLog();
  std::cout.flush();
  _exit(0);
}

// ---- the clients (plain blocking sockets) ---------------------------------

int dialControl(const std::string& control) {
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

bool writeAll(int fd, const void* p, size_t n) {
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
bool writeAll(int fd, std::string_view s) { return writeAll(fd, s.data(), s.size()); }

bool readFull(int fd, void* p, size_t n) {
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

// Copies fd in to out until in ends; then shuts out's sending side (a socket) .
void pump(int in, int out, bool shut) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(out, buf.data(), n)) break;
  }
  if (shut) ::shutdown(out, SHUT_WR);
}

int clientStream(const Settings& s, const std::vector<std::string>& a) {
  if (a.size() != 3) {
    std::cerr << "usage: edge-dev -control ADDR stream HOST PORT\n";
    return 2;
  }
  int fd = dialControl(s.control);
  if (fd < 0) return 1;
  copse::tunnel::Header h{s.proto.empty() ? "tcp" : s.proto, a[1], std::strtoll(a[2].c_str(), nullptr, 10)};
  if (!writeAll(fd, "tcp\n") || !writeAll(fd, copse::tunnel::EncodeHeader(h))) return 1;
  std::thread up([fd] { pump(0, fd, true); });
  up.detach();
  pump(fd, 1, false);
  _exit(0);  // stdin may still be open; the stream is over
}

int clientUdp(const Settings& s, const std::vector<std::string>& a) {
  if (a.size() != 3) {
    std::cerr << "usage: edge-dev -control ADDR udp HOST PORT\n";
    return 2;
  }
  int fd = dialControl(s.control);
  if (fd < 0) return 1;
  if (!writeAll(fd, "udp\n")) return 1;
  std::thread down([fd] {
    std::vector<char> buf(65536);
    for (;;) {
      uint8_t len[2];
      if (!readFull(fd, len, 2)) break;
      size_t n = (size_t(len[0]) << 8) | len[1];
      if (!readFull(fd, buf.data(), n)) break;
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
    if (!writeAll(fd, len, 2) || !writeAll(fd, d)) break;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(s.wait));
  std::cout.flush();
  _exit(0);
}

int clientCommand(const Settings& s, const std::string& cmd, bool until_stdin_ends) {
  int fd = dialControl(s.control);
  if (fd < 0) return 1;
  if (!writeAll(fd, cmd + "\n")) return 1;
  if (until_stdin_ends) {
    std::thread wait([fd] {
      char b[256];
      while (::read(0, b, sizeof b) > 0) {
      }
      ::shutdown(fd, SHUT_WR);
    });
    wait.detach();
  }
  pump(fd, 1, false);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The daemon waits for these in sigwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);

  copse::flags::FlagSet fs("edge-dev");
  auto* key = fs.String("key", "", "the edge's WireGuard private key (text form)");
  auto* key_file = fs.String("key-file", "", "file holding the edge's private key");
  auto* listen = fs.String("listen", "0", "UDP port (or HOST:PORT, port taken) of the edge's WireGuard socket; 0 picks one");
  auto* addr = fs.String("addr", "", "the edge's tunnel address");
  auto* peer = fs.String("peer", "", "the agent's WireGuard public key");
  auto* peer_ip = fs.String("peer-ip", "", "the agent's tunnel address(es), comma-separated; streams and flows go to the first");
  auto* control = fs.String("control", "", "local control address of the daemon (HOST:PORT)");
  auto* proto = fs.String("proto", "", "protocol named in the header (default tcp for stream, udp for udp)");
  auto* streams = fs.Int64("streams", 1, "bulk: number of parallel streams");
  auto* wait = fs.Float64("wait", 2, "udp: seconds to wait for replies after stdin ends");
  auto* no_header = fs.Bool("no-header", false, "udp: send every line as a data datagram, with no header first");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = fs.Parse(args); !r) {
    if (copse::flags::FlagSet::IsHelp(r.error())) {
      std::cout << fs.Usage();
      return 0;
    }
    std::cerr << r.error().message() << "\n" << fs.Usage();
    return 2;
  }
  Settings s;
  s.key = *key;
  if (s.key.empty() && !key_file->empty()) {
    std::ifstream in(*key_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.key = copse::TrimSpace(text);
  }
  std::string lp = *listen;
  if (auto c = lp.rfind(':'); c != std::string::npos) lp = lp.substr(c + 1);
  s.listen_port = std::atoi(lp.c_str());
  s.addr = *addr;
  s.peer = *peer;
  for (size_t i = 0; i < peer_ip->size();) {
    size_t j = peer_ip->find(',', i);
    if (j == std::string::npos) j = peer_ip->size();
    if (j > i) s.peer_ips.emplace_back(copse::TrimSpace(peer_ip->substr(i, j - i)));
    i = j + 1;
  }
  s.control = *control;
  s.proto = *proto;
  s.streams = *streams;
  s.wait = *wait;
  s.no_header = *no_header;

  const auto& rest = fs.Args();
  const std::string cmd = rest.empty() ? "serve" : rest[0];
  if (cmd == "genkey") {
    auto k = copse::wg::GenerateKey();
    if (!k) return 1;
    std::cout << *k << "\n";
    return 0;
  }
  if (cmd == "pubkey") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto p = copse::wg::PublicKey(copse::TrimSpace(text));
    if (!p) {
      std::cerr << "edge-dev: " << p.error().message() << "\n";
      return 1;
    }
    std::cout << *p << "\n";
    return 0;
  }
  if (cmd == "serve" || cmd == "serve-mail") {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return serve(s);
  }
  if (cmd == "stream") return clientStream(s, rest);
  if (cmd == "udp") return clientUdp(s, rest);
  if (cmd == "bulk" && rest.size() == 4) {
    return clientCommand(s, fmt::format("bulk {} {} {} {}", rest[1], rest[2], rest[3], s.streams), false);
  }
  if (cmd == "pull" && rest.size() == 3) {
    return clientCommand(s, fmt::format("pull {} {} 0 {}", rest[1], rest[2], s.streams), false);
  }
  if (cmd == "hold" && (rest.size() == 4 || rest.size() == 5)) {
    return clientCommand(s, fmt::format("hold {} {} {} {}", rest[1], rest[2], rest[3], rest.size() == 5 ? rest[4] : "0"),
                         true);
  }
  std::cerr << "edge-dev: unknown or incomplete subcommand " << cmd << "\n" << fs.Usage();
  return 2;
}
