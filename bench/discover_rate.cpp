// Discovery's pacing: the connection attempts per second a real sweep makes
// at a configured rate, over loopback addresses where nothing listens (each
// attempt refused at once, so the pacing alone sets the pace).
//
//   discover_rate [SECONDS]   about SECONDS per rate (default 2)
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "discover/discover.hpp"

namespace {

asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> CountedDial(std::shared_ptr<std::atomic<int>> n,
                                                                                copse::Context ctx,
                                                                                std::string address) {
  (*n)++;
  co_return co_await copse::DialTCP(ctx, std::move(address), copse::Duration::zero());
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 2;
  copse::Runtime rt(2);
  const int pid = ::getpid();
  for (double rate : {50.0, 200.0, 1000.0, 5000.0, 1e9}) {
    const int want = static_cast<int>(std::min(rate * secs, 20000.0));
    auto n = std::make_shared<std::atomic<int>>(0);
    discover::Config c;
    // 127.x.y.0/22: 1022 addresses; enough ports for the attempts wanted.
    c.Subnets = {*discover::ParsePrefix(fmt::format("127.{}.{}.0/22", 100 + pid % 100, (pid / 100) % 60 * 4))};
    for (int p = 1; static_cast<int>(c.Ports.size()) * 1022 < want; p++) c.Ports.push_back(p);
    c.Rate = rate;
    c.dial = [n](copse::Context ctx, std::string a) { return CountedDial(n, std::move(ctx), std::move(a)); };
    // Stop the sweep once the attempts wanted are made.
    auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
    const auto start = copse::Clock::now();
    auto d = *discover::New(c);
    std::thread stopper([&, cancel = cancel] {
      while (*n < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      cancel();
    });
    (void)rt.BlockOn(d->Sweep(ctx));
    const double elapsed = std::chrono::duration<double>(copse::Clock::now() - start).count();
    stopper.join();
    const int made = *n;
    const std::string label = rate >= 1e9 ? "unlimited" : fmt::format("{:.0f}/s", rate);
    std::printf("discovery pacing: rate %-9s %6d attempts in %6.3f s = %8.1f attempts/s (bound rate x elapsed + 1 = %.0f)\n",
                label.c_str(), made, elapsed, made / elapsed, std::min(rate * elapsed + 1, 1e12));
  }
  return 0;
}
