// Congestion control over an impaired path: our stack's BBR and CUBIC as
// senders to the kernel over TUN, next to the kernel's BBR and CUBIC
// sending kernel to kernel through the same user-space relay, for 0, 0.1, 1
// and 3% random loss at 5, 20 and 80 ms of one-way delay, all on a
// bottleneck of a fixed rate with a queue of one BDP. Prints the table in
// Mbit/s with our/kernel ratios. Needs root.
// Usage: netstack_cc_bench [seconds per figure] [rate in Mbit/s]
#include "netstack_tun_bench.hpp"

namespace {

// Ours -> kernel over one TUN device, through imp, with algorithm a.
Measured OursTo(double secs, nt::Impairment imp, CcAlgorithm a) {
  OurSetup o;
  if (!o.Start(imp)) return {};
  {
    std::lock_guard lock(o.stack->mu());
    TcpConfig cfg = o.stack->core().tcp().config();
    cfg.congestion_control = a;
    o.stack->core().tcp().Configure(cfg);
  }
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
  // Long enough for several round trips of the slowest path and a few
  // losses at the lowest rate.
  secs = std::max(secs * 2, 6.0);
  const double rate = mbit * 1e6 / 8;
  std::printf("bottleneck %.0f Mbit/s, queue one BDP, %.0f s per figure; Mbit/s (ours/kernel)\n", mbit, secs);
  std::printf("%-6s %-6s %10s %10s %10s %10s %8s %8s\n", "loss", "delay", "our bbr", "kern bbr", "our cubic",
              "kern cubic", "bbr", "cubic");
  uint64_t seed = 1;
  for (double loss : {0.0, 0.001, 0.01, 0.03}) {
    for (int ms : {5, 20, 80}) {
      nt::Impairment imp;
      imp.loss = loss;
      imp.delay = milliseconds(ms);
      imp.rate = rate;
      imp.queue_limit = std::max<std::size_t>(std::size_t(rate * 2 * ms / 1000.0), 64 * 1024);
      imp.seed = seed++;
      Measured ob = OursTo(secs, imp, CcAlgorithm::Bbr);
      Measured kb = KernelRelay(secs, imp, "bbr");
      Measured oc = OursTo(secs, imp, CcAlgorithm::Cubic);
      Measured kc = KernelRelay(secs, imp, "cubic");
      std::printf("%-6.1f %-6d %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", loss * 100, ms, ob.mbps(), kb.mbps(), oc.mbps(),
                  kc.mbps(), kb.mbps() > 0 ? ob.mbps() / kb.mbps() : 0, kc.mbps() > 0 ? oc.mbps() / kc.mbps() : 0);
      std::fflush(stdout);
    }
  }
  return 0;
}
