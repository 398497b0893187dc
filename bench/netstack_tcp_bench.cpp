// TCP figures of the user-space stack, each next to the kernel's from the
// same run:
//  - memory per idle connection (two stacks in memory, 10,000 connections),
//  - single-connection throughput our stack <-> kernel over TUN, both
//    directions, versus kernel <-> kernel over loopback,
//  - the same with 1% loss and 20 ms of one-way delay added in user space
//    between the TUN device and the stack, versus kernel <-> kernel through
//    the same user-space impairment (two namespaces, a relay between their
//    TUN devices),
//  - 10,000 concurrent connections from the kernel to our listener versus
//    kernel to kernel over loopback.
// The TUN figures need root. Usage: netstack_tcp_bench [seconds per figure]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/tcp_testing.hpp"
#include "copse/netstack/testing/tun_harness.hpp"

using namespace copse;
using namespace copse::netstack;
using namespace std::chrono;
namespace nt = copse::netstack::testing;

namespace {

double Seconds(Clock::duration d) { return duration<double>(d).count(); }
std::size_t HeapInUse() { return mallinfo2().uordblks; }

template <class F>
std::thread InNetns(const std::string& netns, F fn) {
  return std::thread([netns, fn]() mutable {
    int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      std::perror("setns");
      std::exit(1);
    }
    ::close(ns);
    fn();
  });
}

sockaddr_storage Sockaddr(const asio::ip::address& a, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    auto b = a.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    auto b = a.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

int KernelListen(const asio::ip::address& a, uint16_t port) {
  socklen_t len;
  auto ss = Sockaddr(a, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("kernel listen");
    std::exit(1);
  }
  return fd;
}

int KernelConnect(const asio::ip::address& a, uint16_t port) {
  socklen_t len;
  auto ss = Sockaddr(a, port, len);
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  std::perror("kernel connect");
  std::exit(1);
}

struct Measured {
  uint64_t bytes = 0;
  double secs = 0;
  double gbps() const { return secs > 0 ? bytes * 8 / secs / 1e9 : 0; }
  double mbps() const { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }
};

// Reads to EOF; time from the first byte to the end.
Measured KernelSink(int lfd) {
  int fd = ::accept(lfd, nullptr, nullptr);
  std::vector<char> buf(1 << 20);
  Measured m;
  std::optional<Time> first;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!first) first = Clock::now();
    m.bytes += n;
  }
  if (first) m.secs = Seconds(Clock::now() - *first);
  ::close(fd);
  return m;
}

void KernelSource(int fd, double secs) {
  std::vector<char> buf(1 << 20, 'k');
  auto end = Clock::now() + duration_cast<Clock::duration>(duration<double>(secs));
  while (Clock::now() < end) {
    if (::write(fd, buf.data(), buf.size()) <= 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
}

// The kernel's congestion control for the sending socket ("" = the
// system's default); root may pick any available one.
void SetCc(int fd, const std::string& cc) {
  if (cc.empty()) return;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), socklen_t(cc.size())) != 0) {
    std::perror(("TCP_CONGESTION " + cc).c_str());
  }
}

Measured KernelToKernel(const std::string& ns_rx, const std::string& ns_tx, asio::ip::address to,
                        uint16_t port, double secs, const std::string& cc = "") {
  Measured m;
  std::promise<int> listening;
  auto lf = listening.get_future();
  auto rx = InNetns(ns_rx, [&] {
    int l = KernelListen(to, port);
    listening.set_value(l);
    m = KernelSink(l);
    ::close(l);
  });
  lf.wait();
  auto tx = InNetns(ns_tx, [&] {
    int fd = KernelConnect(to, port);
    SetCc(fd, cc);
    KernelSource(fd, secs);
  });
  tx.join();
  rx.join();
  return m;
}

// Our side of a transfer.
asio::awaitable<Measured> OurSink(std::shared_ptr<StreamListener> l) {
  Measured m;
  auto s = co_await l->Accept();
  if (!s) co_return m;
  std::vector<uint8_t> buf(1 << 20);
  std::optional<Time> first;
  for (;;) {
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) break;
    if (!first) first = Clock::now();
    m.bytes += *n;
  }
  if (first) m.secs = Seconds(Clock::now() - *first);
  (*s)->Close();
  co_return m;
}

asio::awaitable<void> OurSource(std::shared_ptr<Stack> stack, AddrPort to, double secs) {
  std::shared_ptr<ByteStream> s;
  for (int i = 0; i < 500 && !s; ++i) {
    auto c = co_await stack->DialTCP(Context::Background(), to);
    if (c) {
      s = *c;
    } else {
      co_await Sleep(Context::Background(), 10ms);
    }
  }
  if (!s) co_return;
  std::vector<uint8_t> buf(256 * 1024, 'o');
  auto end = Clock::now() + duration_cast<Clock::duration>(duration<double>(secs));
  while (Clock::now() < end) {
    if (!co_await s->WriteAll(buf)) break;
  }
  (void)s->CloseWrite();
  uint8_t b[16];
  while (co_await s->ReadSome(b)) {
  }
  s->Close();
}

struct OurSetup {
  std::unique_ptr<nt::TunHarness> harness;
  asio::io_context io{2};
  std::shared_ptr<Stack> stack;
  std::shared_ptr<nt::TunPump> pump;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  bool Start(nt::Impairment imp) {
    auto h = nt::TunHarness::Create();
    if (!h) {
      std::printf("tun harness: %s\n", h.error().message().c_str());
      return false;
    }
    harness = std::move(*h);
    auto holder = holder_ = std::make_shared<std::shared_ptr<nt::TunPump>>();
    stack = Stack::Create(io.get_executor(), {harness->stack_v4(), 1280, [holder](std::span<Packet> p) {
                                                if (*holder) (*holder)->Output(p);
                                              }});
    pump = nt::TunPump::Create(io.get_executor(), harness->fd(),
                               [s = stack](std::span<Packet> p) { s->Input(p); }, imp);
    *holder = pump;
    pump->Start();
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    return true;
  }
  ~OurSetup() {
    if (stack) stack->Close();
    if (pump) pump->Stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    if (holder_) *holder_ = nullptr;  // the stack's output and the pump refer to each other
  }
  std::shared_ptr<std::shared_ptr<nt::TunPump>> holder_;
};

std::string KernelCc() {
  char buf[64] = {};
  FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_congestion_control", "r");
  if (!f) return "?";
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
  std::fclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Kernel to kernel through two namespaces with a user-space relay between
// their TUN devices that applies imp, the kernel using algorithm cc.
Measured KernelRelay(double secs, nt::Impairment imp, const std::string& cc) {
  Measured kk;
  {
    auto ha = nt::TunHarness::Create();
    auto hb = nt::TunHarness::Create();
    if (!ha || !hb) return kk;
    // B's kernel takes the address our stack would have had on A's device.
    auto set = (*hb)->Exec("ip addr flush dev " + (*hb)->dev() + " && ip addr add 10.77.0.2/24 dev " + (*hb)->dev());
    if (!set) {
      std::printf("relay setup: %s\n", set.error().message().c_str());
      return kk;
    }
    asio::io_context rio{2};
    auto pa_holder = std::make_shared<std::shared_ptr<nt::TunPump>>();
    auto pb_holder = std::make_shared<std::shared_ptr<nt::TunPump>>();
    auto pa = nt::TunPump::Create(rio.get_executor(), (*ha)->fd(),
                                  [pb_holder](std::span<Packet> p) {
                                    if (*pb_holder) (*pb_holder)->Output(p);
                                  },
                                  imp);
    auto pb = nt::TunPump::Create(rio.get_executor(), (*hb)->fd(), [pa_holder](std::span<Packet> p) {
      if (*pa_holder) (*pa_holder)->Output(p);
    });
    *pa_holder = pa;
    *pb_holder = pb;
    pa->Start();
    pb->Start();
    auto work = asio::make_work_guard(rio);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) ts.emplace_back([&] { rio.run(); });
    kk = KernelToKernel((*hb)->netns(), (*ha)->netns(), asio::ip::make_address("10.77.0.2"), 7300, secs, cc);
    pa->Stop();
    pb->Stop();
    work.reset();
    rio.stop();
    for (auto& t : ts) t.join();
    *pa_holder = nullptr;
    *pb_holder = nullptr;
  }
  return kk;
}

void Throughput(double secs, nt::Impairment imp, const char* label) {
  // Ours -> kernel and kernel -> ours.
  Measured up, down;
  {
    OurSetup o;
    if (!o.Start(imp)) return;
    std::promise<int> listening;
    auto lf = listening.get_future();
    Measured got;
    auto rx = InNetns(o.harness->netns(), [&] {
      int l = KernelListen(o.harness->kernel_v4(), 7100);
      listening.set_value(l);
      got = KernelSink(l);
      ::close(l);
    });
    lf.wait();
    auto f = asio::co_spawn(o.io, OurSource(o.stack, {o.harness->kernel_v4(), 7100}, secs), asio::use_future);
    f.wait();
    rx.join();
    up = got;

    auto l = o.stack->ListenTCP(9111);
    auto sink = asio::co_spawn(o.io, OurSink(*l), asio::use_future);
    auto tx = InNetns(o.harness->netns(), [&] { KernelSource(KernelConnect(o.harness->stack_v4(), 9111), secs); });
    tx.join();
    down = sink.get();
    (*l)->Close();
  }
  // The kernel on both ends, the same path conditions.
  Measured kk;
  if (!imp.active()) {
    auto h = nt::TunHarness::Create();
    if (!h) return;
    kk = KernelToKernel((*h)->netns(), (*h)->netns(), asio::ip::make_address("127.0.0.1"), 7200, secs);
    // Also through two TUN devices and a user-space relay: what the TUN
    // path itself allows the kernel.
    Measured kt = KernelRelay(secs, imp, "");
    std::printf("%s: ours->kernel %.2f Gbit/s, kernel->ours %.2f Gbit/s; kernel<->kernel over loopback %.2f Gbit/s "
                "(ratio %.2f / %.2f), kernel<->kernel through two TUN devices and a relay %.2f Gbit/s (ratio %.2f / %.2f)\n",
                label, up.gbps(), down.gbps(), kk.gbps(), up.gbps() / kk.gbps(), down.gbps() / kk.gbps(), kt.gbps(),
                up.gbps() / kt.gbps(), down.gbps() / kt.gbps());
  } else {
    std::string def = KernelCc();
    Measured kd = KernelRelay(secs, imp, "");
    Measured kc = KernelRelay(secs, imp, "cubic");
    Measured kr = KernelRelay(secs, imp, "reno");
    std::printf("%s: ours->kernel %.1f Mbit/s, kernel(%s)->ours %.1f Mbit/s; kernel<->kernel through the same "
                "impairment: %s %.1f, cubic %.1f, reno %.1f Mbit/s (ours->kernel / kernel cubic %.2f, / kernel reno "
                "%.2f; kernel->ours / kernel<->kernel %.2f)\n",
                label, up.mbps(), def.c_str(), down.mbps(), def.c_str(), kd.mbps(), kc.mbps(), kr.mbps(),
                up.mbps() / kc.mbps(), up.mbps() / kr.mbps(), down.mbps() / kd.mbps());
  }
}

// Two stacks in memory, n connections that each moved a little data and
// then went quiet: what one connection end costs.
void IdleMemory(std::size_t n) {
  nt::TcpPair p;
  auto l = p.tb().Listen(80);
  std::vector<std::shared_ptr<TcpConn>> clients, servers;
  clients.reserve(n);
  servers.reserve(n);
  std::size_t before = HeapInUse();
  uint8_t msg[100] = {};
  uint8_t buf[200];
  for (std::size_t i = 0; i < n; ++i) {
    auto c = p.ta().Connect(AddrPort{p.b->LocalAddr(), 80}, p.now());
    clients.push_back(*c);
    if (i % 100 == 99 || i + 1 == n) {
      p.RunUntil([&] {
        while (auto s = (*l)->Accept()) servers.push_back(s);
        return servers.size() == clients.size();
      }, 60s);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    clients[i]->Write(msg, p.now());
    servers[i]->Write(msg, p.now());
  }
  p.RunFor(100ms);
  for (std::size_t i = 0; i < n; ++i) {
    clients[i]->Read(buf, p.now());
    servers[i]->Read(buf, p.now());
  }
  p.RunFor(3s);  // past the idle release of buffers
  std::size_t after = HeapInUse();
  std::size_t buffered = 0;
  for (auto& c : clients) buffered += c->buffered_memory();
  for (auto& s : servers) buffered += s->buffered_memory();
  std::printf("idle connection memory (in memory, %zu connections, both ends): %.0f B per connection end "
              "(sizeof TcpConn %zu B, buffers still held %zu B)\n",
              n, double(after - before) / (2.0 * n), sizeof(TcpConn), buffered);
}

// One connection between two stacks in memory (no TUN, no kernel): what
// the TCP code itself can move on one core.
void InMemoryThroughput(double secs) {
  nt::TcpPair p;
  auto [c, s] = p.Connect();
  if (!c || !s) return;
  std::vector<uint8_t> chunk(256 * 1024, 'm');
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < secs) {
    for (int i = 0; i < 16; ++i) {
      c->Write(chunk, p.now());
      p.Step(std::chrono::microseconds(100));
      for (std::size_t n; (n = s->Read(buf, p.now())) > 0;) got += n;
    }
  }
  double t = Seconds(Clock::now() - start);
  std::printf("single connection between two stacks in memory, one thread: %.2f Gbit/s\n", got * 8 / t / 1e9);
}

asio::awaitable<void> EchoOne(std::shared_ptr<ByteStream> s) {
  uint8_t buf[128];
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->WriteAll(std::span(buf, *n))) break;
  }
  s->Close();
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<StreamListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) co_return;
    asio::co_spawn(ex, EchoOne(*s), asio::detached);
  }
}

// n connections from the kernel, all open at once, each echoing a line.
double KernelClients(const std::string& ns, asio::ip::address to, uint16_t port, std::size_t n,
                     std::function<void()> all_open) {
  double secs = 0;
  auto t = InNetns(ns, [&] {
    auto start = Clock::now();
    std::vector<int> fds;
    fds.reserve(n);
    char line[16] = "0123456789abcde";
    for (std::size_t i = 0; i < n; ++i) {
      fds.push_back(KernelConnect(to, port));
      (void)::write(fds.back(), line, sizeof line);
    }
    for (int fd : fds) {
      char b[16];
      std::size_t got = 0;
      while (got < sizeof b) {
        ssize_t r = ::read(fd, b + got, sizeof b - got);
        if (r <= 0) break;
        got += r;
      }
    }
    secs = Seconds(Clock::now() - start);
    all_open();
    for (int fd : fds) ::close(fd);
  });
  t.join();
  return secs;
}

void ManyConnections(std::size_t n) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 4 * n) rl.rlim_max = 4 * n;  // allowed as root
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < n + 100) {
    std::printf("%zu connections: open-file limit %llu too low\n", n, (unsigned long long)rl.rlim_cur);
    return;
  }
  double ours = 0, theirs = 0;
  double per_conn = 0;
  {
    OurSetup o;
    if (!o.Start({})) return;
    // Let the pump and stack warm their pools before counting.
    std::this_thread::sleep_for(100ms);
    std::size_t before = HeapInUse();
    auto l = o.stack->ListenTCP(9111);
    asio::co_spawn(o.io, AcceptLoop(*l), asio::detached);
    ours = KernelClients(o.harness->netns(), o.harness->stack_v4(), 9111, n, [&] {
      std::this_thread::sleep_for(1500ms);  // the idle release of buffers
      per_conn = double(HeapInUse() - before) / n;
    });
    (*l)->Close();
  }
  {
    auto h = nt::TunHarness::Create();
    if (!h) return;
    std::promise<void> up;
    std::atomic<bool> stop{false};
    auto srv = InNetns((*h)->netns(), [&] {
      int l = KernelListen(asio::ip::make_address("127.0.0.1"), 7400);
      up.set_value();
      // The server closes each one after its echo: both ends held open would
      // need twice the open-file limit in this one process.
      for (std::size_t i = 0; i < n; ++i) {
        int fd = ::accept(l, nullptr, nullptr);
        char b[16];
        std::size_t got = 0;
        while (got < sizeof b) {
          ssize_t r = ::read(fd, b + got, sizeof b - got);
          if (r <= 0) break;
          got += r;
        }
        (void)::write(fd, b, got);
        ::close(fd);
      }
      ::close(l);
    });
    up.get_future().wait();
    theirs = KernelClients((*h)->netns(), asio::ip::make_address("127.0.0.1"), 7400, n, [] {});
    srv.join();
  }
  std::printf("%zu concurrent connections, kernel clients each echoing a line: to our stack over TUN %.2f s "
              "(%.0f B of our heap per open connection, socket and echo task included); kernel to kernel over "
              "loopback %.2f s\n",
              n, ours, per_conn, theirs);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (secs <= 0) secs = 2.0;
  IdleMemory(10000);
  InMemoryThroughput(secs);
  if (auto why = nt::TunHarness::SkipReason()) {
    std::printf("TUN figures skipped: %s\n", why->c_str());
    return 0;
  }
  Throughput(secs, {}, "single connection over TUN");
  nt::Impairment imp;
  imp.loss = 0.01;
  imp.delay = 20ms;
  imp.seed = 5;
  Throughput(std::max(secs * 4, 10.0), imp, "single connection, 1% loss and 20 ms each way");
  ManyConnections(10000);
  return 0;
}
