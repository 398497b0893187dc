// discover_sweep: one sweep, run wherever this process stands (a test runs
// it inside a network namespace of its own, so the sweep cannot leave it).
// It first listens on the -banners addresses, answering every connection
// with "SSH-2.0-netns", then prints the sweep's list as a report's JSON.
//
//   discover_sweep [-local] [-subnets TEXT] [-ports TEXT] [-banners ADDR:PORT,...]
#include <cstdio>
#include <string>
#include <vector>

#include "copse/base/flags.hpp"
#include "copse/base/json.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/model/model.hpp"
#include "copse/net/os_stream.hpp"
#include "discover/discover.hpp"

namespace {

asio::awaitable<void> Greet(std::shared_ptr<copse::ByteStream> c) {
  static const std::string kBanner = "SSH-2.0-netns\r\n";
  (void)co_await c->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBanner.data()), kBanner.size()));
  c->Close();
}

asio::awaitable<void> Serve(std::shared_ptr<copse::StreamListener> ln) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    copse::Spawn(co_await asio::this_coro::executor, Greet(*c), "greet");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  copse::flags::FlagSet fs("discover_sweep");
  auto* local = fs.Bool("local", false, "probe this machine's listeners");
  auto* subnets = fs.String("subnets", "", "subnets to scan");
  auto* ports = fs.String("ports", "", "ports to try on scanned addresses");
  auto* banners = fs.String("banners", "", "addresses to listen on with a banner, comma-separated");
  if (auto r = fs.Parse(args); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 2;
  }
  discover::Config c;
  c.Local = *local;
  auto sn = discover::ParseSubnets(*subnets);
  auto pt = discover::ParsePorts(*ports);
  if (!sn || !pt) {
    std::fprintf(stderr, "bad -subnets or -ports\n");
    return 2;
  }
  c.Subnets = *sn;
  c.Ports = *pt;
  c.Rate = 1000;
  copse::Runtime rt(2);
  std::vector<std::shared_ptr<copse::StreamListener>> listeners;
  for (size_t i = 0; i < banners->size();) {
    size_t j = banners->find(',', i);
    if (j == std::string::npos) j = banners->size();
    auto ln = copse::ListenTCP(rt.executor(), banners->substr(i, j - i));
    if (!ln) {
      std::fprintf(stderr, "%s\n", ln.error().message().c_str());
      return 1;
    }
    listeners.push_back(*ln);
    copse::Spawn(rt.executor(), Serve(*ln), "serve");
    i = j + 1;
  }
  auto d = discover::New(c);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().message().c_str());
    return 1;
  }
  copse::model::SiteReport report;
  report.Discovered = rt.BlockOn((*d)->Sweep(copse::Context::Background()));
  std::printf("%s\n", copse::json::Encode(report).c_str());
  std::fflush(stdout);
  for (auto& ln : listeners) ln->Close();
  std::_Exit(0);  // tasks still running end with the process
}
