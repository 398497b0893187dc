// New, the sweep loop, one sweep, and the probe of one address and port.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "copse/base/blocking.hpp"
#include "copse/net/addr.hpp"
#include "copse/net/os_stream.hpp"
#include "discover/discover.hpp"
#include "discover/listening.hpp"

namespace discover {

namespace {

asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> PlainDial(copse::Context ctx,
                                                                              std::string address) {
  co_return co_await copse::DialTCP(ctx, std::move(address), copse::Duration::zero());
}

// A sweep's list: at most kMaxRecords, each (address, port) once, the first
// finding winning (the local source runs first, so it keeps "local").
class Findings {
 public:
  bool Has(const copse::AddrPort& key) const { return keys_.count(key) > 0; }
  void Add(DiscoveredService rec) {
    // The key is what the record's own host and port text read back as.
    auto key = copse::ParseAddrPort(copse::JoinHostPort(rec.Host, rec.Port));
    if (!key || Has(*key) || list_.size() >= kMaxRecords) return;
    keys_.insert(*key);
    list_.push_back(std::move(rec));
  }
  std::vector<DiscoveredService> Take() { return std::move(list_); }

 private:
  struct Less {
    bool operator()(const copse::AddrPort& a, const copse::AddrPort& b) const {
      return std::tie(a.addr, a.port) < std::tie(b.addr, b.port);
    }
  };
  std::vector<DiscoveredService> list_;
  std::set<copse::AddrPort, Less> keys_;
};

}  // namespace

Discoverer::Discoverer(Config cfg) : cfg_(std::move(cfg)), lim_(cfg_.Rate, cfg_.clock.now()) {}

copse::Result<std::shared_ptr<Discoverer>> New(Config cfg) {
  if (auto r = CheckSubnets(cfg); !r) return tl::unexpected(r.error());
  if (cfg.Ports.empty()) cfg.Ports = defaultPorts;
  if (!(cfg.Rate > 0)) cfg.Rate = kDefaultRate;  // NaN too
  if (cfg.Interval <= std::chrono::milliseconds::zero()) cfg.Interval = kDefaultInterval;
  if (cfg.timeout <= std::chrono::milliseconds::zero()) cfg.timeout = kDefaultTimeout;
  if (!cfg.dial) cfg.dial = PlainDial;
  if (!cfg.listening) cfg.listening = listeningSockets;
  if (!cfg.clock.now) cfg.clock = copse::LoopClock::Real();
  return std::shared_ptr<Discoverer>(new Discoverer(std::move(cfg)));
}

asio::ip::address_v4 lastAddr(const Prefix& p) {
  const uint32_t first = Masked(p).addr.to_v4().to_uint();
  const uint32_t host = p.bits >= 32 ? 0 : (0xffffffffu >> p.bits);
  return asio::ip::address_v4(first | host);
}

void SortResults(std::vector<DiscoveredService>& list) {
  std::sort(list.begin(), list.end(), [](const DiscoveredService& a, const DiscoveredService& b) {
    return std::tie(a.Host, a.Port) < std::tie(b.Host, b.Port);
  });
}

bool Discoverer::excluded(int port) const {
  return std::find(cfg_.Exclude.begin(), cfg_.Exclude.end(), port) != cfg_.Exclude.end();
}

std::vector<DiscoveredService> Discoverer::Results() {
  std::lock_guard lk(mu_);
  return results_;
}

asio::awaitable<bool> Discoverer::WaitToken(copse::Context ctx) {
  for (;;) {
    if (ctx.Done()) co_return false;
    const auto wait = lim_.Take(cfg_.clock.now());
    if (wait == copse::Duration::zero()) co_return true;
    auto slept = co_await cfg_.clock.sleep(ctx, wait);
    if (!slept) co_return false;
  }
}

asio::awaitable<std::shared_ptr<copse::ByteStream>> Discoverer::connect(copse::Context ctx,
                                                                        asio::ip::address address, uint16_t port) {
  const bool token = co_await WaitToken(ctx);
  if (!token) co_return nullptr;
  auto [dctx, cancel] = copse::Context::WithTimeout(ctx, cfg_.timeout);
  auto conn = co_await cfg_.dial(dctx, copse::JoinHostPort(address.to_string(), port));
  cancel();
  if (!conn) co_return nullptr;  // refused, unreachable or timed out: nothing there
  co_return std::move(*conn);
}

asio::awaitable<std::optional<DiscoveredService>> Discoverer::probe(copse::Context ctx, asio::ip::address address,
                                                                   uint16_t port, std::string source) {
  auto conn = co_await connect(ctx, address, port);
  if (!conn) co_return std::nullopt;
  conn->Close();
  auto [service, detail] = co_await identify(ctx, address, port);
  DiscoveredService rec;
  rec.Host = address.to_string();
  rec.Port = port;
  rec.Proto = "tcp";
  rec.Service = std::move(service);
  rec.Detail = std::move(detail);
  rec.Source = std::move(source);
  co_return rec;
}

asio::awaitable<std::vector<DiscoveredService>> Discoverer::Sweep(copse::Context ctx) {
  Findings found;
  if (cfg_.Local) {
    // Reading the kernel's tables is file I/O: off the event loop.
    ListeningFunc lister = cfg_.listening;
    auto listeners = co_await copse::RunBlocking(std::move(lister));
    if (listeners) {  // a failed listing counts as none
      for (const auto& [raw, port] : *listeners) {
        if (ctx.Done()) break;
        if (excluded(port)) continue;
        const asio::ip::address addr = raw.is_unspecified() ? asio::ip::make_address_v4("127.0.0.1") : raw;
        // 0.0.0.0 and :: both land on 127.0.0.1: one probe is enough.
        if (found.Has({addr, port})) continue;
        auto rec = co_await probe(ctx, addr, port, "local");
        if (rec) found.Add(std::move(*rec));
      }
    }
  }
  for (const auto& subnet : cfg_.Subnets) {
    // IPv6 subnets pass the settings checks, but no IPv6 address is swept.
    if (ctx.Done()) break;
    if (!subnet.addr.is_v4()) continue;
    const uint32_t first = Masked(subnet).addr.to_v4().to_uint();
    const uint32_t last = lastAddr(subnet).to_uint();
    // Up to /30 the network and broadcast addresses are left out; a /31
    // or /32 has no such addresses.
    const bool ends = subnet.bits <= 30;
    for (uint64_t a = first; a <= last && !ctx.Done(); a++) {
      if (ends && (a == first || a == last)) continue;
      const asio::ip::address addr = asio::ip::address_v4(static_cast<uint32_t>(a));
      for (int port : cfg_.Ports) {
        if (ctx.Done()) break;
        const auto p = static_cast<uint16_t>(port);
        if (found.Has({addr, p})) continue;
        auto rec = co_await probe(ctx, addr, p, "scan");
        if (rec) found.Add(std::move(*rec));
      }
    }
  }
  auto list = found.Take();
  SortResults(list);
  co_return list;
}

asio::awaitable<void> Discoverer::Run(copse::Context ctx, copse::LogFunc logf) {
  while (!ctx.Done()) {
    try {
      auto list = co_await Sweep(ctx);
      if (ctx.Done()) break;  // an interrupted sweep's list is not kept
      const size_t n = list.size();
      {
        std::lock_guard lk(mu_);
        results_ = std::move(list);
      }
      if (logf) logf(fmt::format("discovery: {} service(s) found", n));
    } catch (const std::exception& e) {
      // The loop goes on; the next sweep tries again.
      if (logf) logf(fmt::format("discovery: sweep failed: {}", e.what()));
    }
    auto slept = co_await cfg_.clock.sleep(ctx, cfg_.Interval);
    if (!slept) break;
  }
}

}  // namespace discover
