// Shared by the TUN benchmarks of the user-space stack: kernel sockets in a
// test namespace, our stack behind a TunPump, and kernel-to-kernel runs
// through two TUN devices and the user-space relay that impairs packets.
// Needs root. Only the bench programs include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/testing/tcp_pair.hpp"
#include "copse/netstack/testing/tun_harness.hpp"

using namespace copse;
using namespace copse::netstack;
using namespace std::chrono;
namespace nt = copse::netstack::testing;

namespace tun_bench {


double Seconds(Clock::duration d) { return duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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

// CPU seconds used so far by the calling thread (who) or the whole process.
double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

struct Measured {
  uint64_t bytes = 0;
  double secs = 0;
  double cpu = 0;  // CPU seconds of the kernel socket's thread, where one measured it
  double Gbps() const { return secs > 0 ? bytes * 8 / secs / 1e9 : 0; }
  double Mbps() const { return secs > 0 ? bytes * 8 / secs / 1e6 : 0; }
};

// Counts a transfer's bytes from warmup after its first byte to its end: a
// long path's first seconds are the sender's start-up, not its steady rate.
struct RateMeter {
  explicit RateMeter(Duration warmup) : warmup_(warmup) {}
  void Got(std::size_t n) {
    Time now = Clock::now();
    if (!started_) first_ = now;
    started_ = true;
    if (!counting_ && now - first_ >= warmup_) from_ = now, counting_ = true;
    if (counting_) bytes_ += n;
  }
  // bytes and secs of what was counted.
  void Finish(Measured& m) const {
    m.bytes = bytes_;
    if (counting_) m.secs = Seconds(Clock::now() - from_);
  }

 private:
  Duration warmup_;
  Time first_{}, from_{};
  bool started_ = false, counting_ = false;
  uint64_t bytes_ = 0;
};

// Reads to EOF; time from warmup after the first byte to the end.
Measured KernelSink(int lfd, Duration warmup = {}) {
  int fd = ::accept(lfd, nullptr, nullptr);
  std::vector<char> buf(1 << 20);
  Measured m;
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  RateMeter meter(warmup);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    meter.Got(std::size_t(n));
  }
  meter.Finish(m);
  ::close(fd);
  m.cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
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
                        uint16_t port, double secs, const std::string& cc = "", Duration warmup = {}) {
  Measured m;
  std::promise<int> listening;
  auto lf = listening.get_future();
  auto rx = InNetns(ns_rx, [&] {
    int l = KernelListen(to, port);
    listening.set_value(l);
    m = KernelSink(l, warmup);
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
  RateMeter meter({});
  for (;;) {
    auto n = co_await (*s)->ReadSome(buf);
    if (!n) break;
    meter.Got(*n);
  }
  meter.Finish(m);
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

// Our stack behind a TUN device with imp between them; null (with the reason
// printed) when the harness cannot be made.
std::unique_ptr<nt::TunStack> OurStack(nt::Impairment imp) {
  auto t = nt::TunStack::Create({.impairment = imp});
  if (!t) {
    std::printf("tun harness: %s\n", t.error().message().c_str());
    return nullptr;
  }
  return std::move(*t);
}

// Our stack sends to the kernel in o's namespace for secs; what arrived
// from warmup after the first byte on.
Measured OursToKernel(nt::TunStack& o, double secs, Duration warmup = {}) {
  std::promise<int> listening;
  auto lf = listening.get_future();
  Measured got;
  auto rx = InNetns(o.harness().netns(), [&] {
    int l = KernelListen(o.harness().kernel_v4(), 7100);
    listening.set_value(l);
    got = KernelSink(l, warmup);
    ::close(l);
  });
  lf.wait();
  auto f = asio::co_spawn(o.io(), OurSource(o.stack(), {o.harness().kernel_v4(), 7100}, secs), asio::use_future);
  f.wait();
  rx.join();
  return got;
}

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
// their TUN devices that applies imp, the kernel using algorithm cc; what
// arrived from warmup after the first byte on.
Measured KernelRelay(double secs, nt::Impairment imp, const std::string& cc, Duration warmup = {}) {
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
    kk = KernelToKernel((*hb)->netns(), (*ha)->netns(), asio::ip::make_address("10.77.0.2"), 7300, secs, cc, warmup);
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

}  // namespace tun_bench
using namespace tun_bench;
