// Congestion control over an impaired path: our stack's BBR and CUBIC as
// senders to the kernel over TUN, next to the kernel's BBR and CUBIC
// sending kernel to kernel through the same user-space relay, for 0, 0.1, 1
// and 3% random loss at 5, 20 and 80 ms of one-way delay, all on a
// bottleneck of a fixed rate with a queue of one BDP. Each figure is the
// steady rate: what arrives after a warm-up of 25 round trips (a second at
// least), over 60 round trips (the seconds asked for at least), so an 80 ms
// path is measured past its start-up. The BBR figures are medians of
// NETSTACK_CC_RUNS runs (3), ours and the kernel's interleaved, each run
// with its own loss pattern; CUBIC's are one run. Prints the table in
// Mbit/s with our/kernel ratios and BBR's runs, then what our sender and a
// kernel CUBIC sender each get sharing one bottleneck. NETSTACK_CC_LOSS and
// NETSTACK_CC_DELAY (comma-separated percents and milliseconds) pick rows.
// Needs root.
// Usage: netstack_cc_bench [seconds per figure] [rate in Mbit/s]
#include "netstack_tun_bench.hpp"

#include <string>
#include <vector>

namespace {

// Ours -> kernel over one TUN device, through imp, with algorithm a.
Measured OursTo(double secs, nt::Impairment imp, CcAlgorithm a, Duration warmup) {
  auto o = OurStack(imp);
  if (!o) return {};
  {
    Stack::Locked section(*o->stack());
    TcpConfig cfg = section.core().tcp().config();
    cfg.congestion_control = a;
    section.core().tcp().Configure(cfg);
  }
  return OursToKernel(*o, secs, warmup);
}

// The comma-separated numbers in environment variable name, or def.
std::vector<double> Numbers(const char* name, std::vector<double> def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  std::vector<double> got;
  for (char* end; *v; v = *end ? end + 1 : end) {
    double x = std::strtod(v, &end);
    if (end == v) break;
    got.push_back(x);
  }
  return got.empty() ? def : got;
}

std::string Runs(const std::vector<double>& ours, const std::vector<double>& kernel) {
  std::string s;
  char buf[32];
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.0f/%.0f", i ? " " : "", ours[i], kernel[i]);
    s += buf;
  }
  return s;
}

// Our sender (algorithm a) and a kernel CUBIC sender share one bottleneck
// toward one kernel receiver, each for secs: what each gets.
//   kernel A (10.77.0.1) -TUN- pump A --+
//                                       +--> pump B (imp: the bottleneck) -TUN- kernel B (10.77.0.2)
//   our stack (10.77.0.3) --------------+
// B's replies are handed back by destination.
std::pair<Measured, Measured> Shared(double secs, nt::Impairment imp, CcAlgorithm a) {
  std::pair<Measured, Measured> got;
  auto ha = nt::TunHarness::Create();
  auto hb = nt::TunHarness::Create();
  if (!ha || !hb) return got;
  auto set = (*hb)->Exec("ip addr flush dev " + (*hb)->dev() + " && ip addr add 10.77.0.2/24 dev " + (*hb)->dev());
  if (!set) {
    std::printf("shared bottleneck setup: %s\n", set.error().message().c_str());
    return got;
  }
  asio::io_context io{2};
  auto pa_holder = std::make_shared<std::shared_ptr<nt::TunPump>>();
  auto pb_holder = std::make_shared<std::shared_ptr<nt::TunPump>>();
  auto stack_holder = std::make_shared<std::weak_ptr<Stack>>();
  const auto kernel_a = asio::ip::make_address_v4("10.77.0.1").to_bytes();
  auto pb = nt::TunPump::Create(io.get_executor(), (*hb)->fd(),
                                [pa_holder, stack_holder, kernel_a](std::span<Packet> pkts) {
                                  for (auto& p : pkts) {
                                    if (!p) continue;
                                    bool to_a = p->size() >= 20 && (p->data()[0] >> 4) == 4 &&
                                                std::memcmp(p->data() + 16, kernel_a.data(), 4) == 0;
                                    if (to_a) {
                                      if (*pa_holder) (*pa_holder)->Output(std::span<Packet>(&p, 1));
                                    } else if (auto s = stack_holder->lock()) {
                                      s->Input(std::span<Packet>(&p, 1));
                                    }
                                  }
                                },
                                imp);
  auto pa = nt::TunPump::Create(io.get_executor(), (*ha)->fd(), [pb_holder](std::span<Packet> p) {
    if (*pb_holder) (*pb_holder)->Output(p);
  });
  *pa_holder = pa;
  *pb_holder = pb;
  auto stack = Stack::Create(io.get_executor(), {asio::ip::make_address("10.77.0.3"), 1280,
                                                 [pb_holder](std::span<Packet> p) {
                                                   if (*pb_holder) (*pb_holder)->Output(p);
                                                 }});
  *stack_holder = stack;
  {
    Stack::Locked section(*stack);
    TcpConfig cfg = section.core().tcp().config();
    cfg.congestion_control = a;
    section.core().tcp().Configure(cfg);
  }
  pa->Start();
  pb->Start();
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] { io.run(); });

  const auto b_addr = asio::ip::make_address("10.77.0.2");
  std::promise<int> l1, l2;
  auto f1 = l1.get_future(), f2 = l2.get_future();
  auto rx1 = InNetns((*hb)->netns(), [&] {
    int l = KernelListen(b_addr, 7301);
    l1.set_value(l);
    got.second = KernelSink(l);
    ::close(l);
  });
  auto rx2 = InNetns((*hb)->netns(), [&] {
    int l = KernelListen(b_addr, 7302);
    l2.set_value(l);
    got.first = KernelSink(l);
    ::close(l);
  });
  f1.wait();
  f2.wait();
  auto tx = InNetns((*ha)->netns(), [&] {
    int fd = KernelConnect(b_addr, 7301);
    SetCc(fd, "cubic");
    KernelSource(fd, secs);
  });
  auto ours = asio::co_spawn(io, OurSource(stack, {b_addr, 7302}, secs), asio::use_future);
  ours.wait();
  tx.join();
  rx1.join();
  rx2.join();
  stack->Close();
  pa->Stop();
  pb->Stop();
  work.reset();
  io.stop();
  for (auto& t : ts) t.join();
  *pa_holder = nullptr;
  *pb_holder = nullptr;
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (secs <= 0) secs = 2.0;
  double mbit = argc > 2 ? std::atof(argv[2]) : 100.0;
  if (mbit <= 0) mbit = 100.0;
  if (auto why = nt::TunHarness::SkipReason()) {
    std::printf("congestion-control table skipped: %s\n", why->c_str());
    return 0;
  }
  secs = std::max(secs * 2, 6.0);
  const int runs = std::max(1, int(Numbers("NETSTACK_CC_RUNS", {3})[0]));
  const double rate = mbit * 1e6 / 8;
  std::printf("bottleneck %.0f Mbit/s, queue one BDP, at least %.0f s per figure past a warm-up; Mbit/s "
              "(ours/kernel), BBR the median of %d runs\n",
              mbit, secs, runs);
  std::printf("%-6s %-6s %10s %10s %10s %10s %8s %8s  %s\n", "loss", "delay", "our bbr", "kern bbr", "our cubic",
              "kern cubic", "bbr", "cubic", "bbr runs (ours/kernel)");
  uint64_t seed = 1;
  for (double loss : Numbers("NETSTACK_CC_LOSS", {0, 0.1, 1, 3})) {
    for (double ms : Numbers("NETSTACK_CC_DELAY", {5, 20, 80})) {
      nt::Impairment imp;
      imp.loss = loss / 100;
      imp.delay = duration_cast<Duration>(duration<double, std::milli>(ms));
      imp.rate = rate;
      imp.queue_limit = std::max<std::size_t>(std::size_t(rate * 2 * ms / 1000.0), 64 * 1024);
      const double rtt = 2 * ms / 1000;
      const auto warmup = duration_cast<Duration>(duration<double>(std::max(1.0, 25 * rtt)));
      const double total = Seconds(warmup) + std::max(secs, 60 * rtt);
      std::vector<double> ob, kb;
      for (int r = 0; r < runs; ++r) {
        imp.seed = seed++;
        ob.push_back(OursTo(total, imp, CcAlgorithm::Bbr, warmup).Mbps());
        kb.push_back(KernelRelay(total, imp, "bbr", warmup).Mbps());
      }
      Measured oc = OursTo(total, imp, CcAlgorithm::Cubic, warmup);
      Measured kc = KernelRelay(total, imp, "cubic", warmup);
      const double mob = Median(ob), mkb = Median(kb);
      std::printf("%-6.1f %-6.0f %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f  %s\n", loss, ms, mob, mkb, oc.Mbps(),
                  kc.Mbps(), mkb > 0 ? mob / mkb : 0, kc.Mbps() > 0 ? oc.Mbps() / kc.Mbps() : 0, Runs(ob, kb).c_str());
      std::fflush(stdout);
    }
  }
  // One bottleneck, two senders at once: ours and the kernel's CUBIC.
  std::printf("sharing the bottleneck with a kernel CUBIC flow, 20 ms each way, no loss: Mbit/s (share of the link)\n");
  for (auto a : {CcAlgorithm::Bbr, CcAlgorithm::Cubic}) {
    nt::Impairment imp;
    imp.delay = milliseconds(20);
    imp.rate = rate;
    imp.queue_limit = std::size_t(rate * 0.040);
    auto [ours, kernel] = Shared(secs * 2, imp, a);
    std::printf("our %-5s %6.1f (%.2f)   kernel cubic %6.1f (%.2f)\n", CcAlgorithmName(a), ours.Mbps(), ours.Mbps() / mbit,
                kernel.Mbps(), kernel.Mbps() / mbit);
    std::fflush(stdout);
  }
  return 0;
}
