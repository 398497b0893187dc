// TCP figures of the user-space stack, each next to the kernel's from the
// same run:
//  - memory per idle connection (two stacks in memory, 10,000 connections),
//  - single-connection throughput our stack <-> kernel over TUN, both
//    directions, versus kernel <-> kernel over loopback; then five runs each
//    way with their spread and each end's CPU per byte,
//  - the same with 1% loss and 20 ms of one-way delay added in user space
//    between the TUN device and the stack, versus kernel <-> kernel through
//    the same user-space impairment (two namespaces, a relay between their
//    TUN devices),
//  - 10,000 concurrent connections from the kernel to our listener versus
//    kernel to kernel over loopback.
// The TUN figures need root. Usage: netstack_tcp_bench [seconds per figure]
#include "netstack_tun_bench.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

std::size_t HeapInUse() { return mallinfo2().uordblks; }

// The largest distance of a run from the median, in percent of it.
double Spread(const std::vector<double>& v, double median) {
  double s = 0;
  for (double x : v) s = std::max(s, std::abs(x - median) / median * 100);
  return s;
}

// One connection each way over TUN, five runs of each, interleaved: each
// run's rate, the median and the spread, and CPU per byte at each end. The
// kernel's is its socket thread's (system calls, and the TCP work the kernel
// does in them); ours is the rest of this process: the stack, its sockets
// and the TUN pump, with the kernel's work inside the pump's reads and
// writes of the TUN device.
void OneConnectionRuns(double secs) {
  std::vector<double> up, down, cpu_up_ours, cpu_up_kernel, cpu_down_ours, cpu_down_kernel;
  for (int run = 0; run < 5; ++run) {
    auto o = OurStack({});
    if (!o) return;
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    Measured u = OursToKernel(*o, secs);
    double cpu1 = CpuSeconds(RUSAGE_SELF);
    auto l = o->stack()->ListenTCP(9111);
    auto sink = asio::co_spawn(o->io(), OurSink(*l), asio::use_future);
    double kernel_cpu = 0;
    auto tx = InNetns(o->harness().netns(), [&] {
      double c0 = CpuSeconds(RUSAGE_THREAD);
      KernelSource(KernelConnect(o->harness().stack_v4(), 9111), secs);
      kernel_cpu = CpuSeconds(RUSAGE_THREAD) - c0;
    });
    tx.join();
    Measured d = sink.get();
    double cpu2 = CpuSeconds(RUSAGE_SELF);
    (*l)->Close();
    if (!u.bytes || !d.bytes) return;
    up.push_back(u.Gbps());
    down.push_back(d.Gbps());
    cpu_up_kernel.push_back(u.cpu * 1e9 / double(u.bytes));
    cpu_up_ours.push_back((cpu1 - cpu0 - u.cpu) * 1e9 / double(u.bytes));
    cpu_down_kernel.push_back(kernel_cpu * 1e9 / double(d.bytes));
    cpu_down_ours.push_back((cpu2 - cpu1 - kernel_cpu) * 1e9 / double(d.bytes));
  }
  auto runs = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return s;
  };
  double mu = Median(up), md = Median(down);
  std::printf("single connection over TUN, 5 runs each way: ours->kernel %s Gbit/s, median %.2f, spread %.0f%%; "
              "kernel->ours %s Gbit/s, median %.2f, spread %.0f%%\n",
              runs(up).c_str(), mu, Spread(up, mu), runs(down).c_str(), md, Spread(down, md));
  std::printf("CPU per byte, medians: ours sending %.2f ns, kernel receiving %.2f ns; kernel sending %.2f ns, "
              "ours receiving %.2f ns (ours sending / ours receiving %.2f)\n",
              Median(cpu_up_ours), Median(cpu_up_kernel), Median(cpu_down_kernel), Median(cpu_down_ours),
              Median(cpu_up_ours) / Median(cpu_down_ours));
}

void Throughput(double secs, nt::Impairment imp, const char* label) {
  // Ours -> kernel and kernel -> ours.
  Measured up, down;
  {
    auto o = OurStack(imp);
    if (!o) return;
    up = OursToKernel(*o, secs);

    auto l = o->stack()->ListenTCP(9111);
    auto sink = asio::co_spawn(o->io(), OurSink(*l), asio::use_future);
    auto tx = InNetns(o->harness().netns(), [&] { KernelSource(KernelConnect(o->harness().stack_v4(), 9111), secs); });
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
                label, up.Gbps(), down.Gbps(), kk.Gbps(), up.Gbps() / kk.Gbps(), down.Gbps() / kk.Gbps(), kt.Gbps(),
                up.Gbps() / kt.Gbps(), down.Gbps() / kt.Gbps());
  } else {
    std::string def = KernelCc();
    Measured kd = KernelRelay(secs, imp, "");
    Measured kc = KernelRelay(secs, imp, "cubic");
    Measured kr = KernelRelay(secs, imp, "reno");
    std::printf("%s: ours->kernel %.1f Mbit/s, kernel(%s)->ours %.1f Mbit/s; kernel<->kernel through the same "
                "impairment: %s %.1f, cubic %.1f, reno %.1f Mbit/s (ours->kernel / kernel cubic %.2f, / kernel reno "
                "%.2f; kernel->ours / kernel<->kernel %.2f)\n",
                label, up.Mbps(), def.c_str(), down.Mbps(), def.c_str(), kd.Mbps(), kc.Mbps(), kr.Mbps(),
                up.Mbps() / kc.Mbps(), up.Mbps() / kr.Mbps(), down.Mbps() / kd.Mbps());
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
    auto o = OurStack({});
    if (!o) return;
    // Let the pump and stack warm their pools before counting.
    std::this_thread::sleep_for(100ms);
    std::size_t before = HeapInUse();
    auto l = o->stack()->ListenTCP(9111);
    asio::co_spawn(o->io(), AcceptLoop(*l), asio::detached);
    ours = KernelClients(o->harness().netns(), o->harness().stack_v4(), 9111, n, [&] {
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
  OneConnectionRuns(secs);
  nt::Impairment imp;
  imp.loss = 0.01;
  imp.delay = 20ms;
  imp.seed = 5;
  Throughput(std::max(secs * 4, 10.0), imp, "single connection, 1% loss and 20 ms each way");
  ManyConnections(10000);
  return 0;
}
