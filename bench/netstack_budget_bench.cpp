// Memory figures of the stack's buffer budget: one peer opens N streams and
// shuts each one's window before a byte of ours arrives, while the
// application writes into them all (as a splice from a target that keeps
// sending would); what that pins above idle, the window another peer's
// stream still gets meanwhile, and what is left once the streams end.
// Usage: netstack_budget_bench [seconds, unused: the figures are counts]
#include <malloc.h>

#include <cstdio>
#include <vector>

#include "copse/netstack/testing/listen_fixture.hpp"
#include "rss.hpp"

namespace {

using copse::netstack::BufferBudget;
using copse::netstack::TcpConn;
using copse::netstack::testing::ListenFixture;

}  // namespace

int main() {
  const auto edge1 = asio::ip::make_address("10.9.0.11");
  const auto edge2 = asio::ip::make_address("10.9.0.12");
  const std::vector<uint8_t> data(1 << 20, 'x');
  std::printf("%-8s %14s %14s %14s %16s %14s\n", "streams", "rings KiB", "per stream", "RSS +KiB",
              "edge 2 wrote KiB", "after, RSS +KiB");
  for (int n : {100, 300, 1000}) {
    ListenFixture f;
    BufferBudget& budget = f.core_.tcp().budget();
    ::malloc_trim(0);
    const long idle = RssKiB();
    std::vector<std::shared_ptr<TcpConn>> stalled;
    for (int i = 0; i < n; ++i) {
      auto c = f.Establish(edge1, uint16_t(20000 + i), 0);
      if (!c) {
        std::fprintf(stderr, "stream %d not established\n", i);
        return 1;
      }
      c->Write(data, f.now_);
      stalled.push_back(c);
      f.TakeOut();
    }
    const std::size_t rings = budget.used_by(edge1);
    const long pinned = RssKiB() - idle;
    auto open = f.Establish(edge2, 30000, 4096);
    const std::size_t wrote = open ? open->Write(data, f.now_) : 0;
    f.TakeOut();
    for (auto& c : stalled) c->Abort(f.now_);
    if (open) open->Abort(f.now_);
    stalled.clear();
    open.reset();
    f.TakeOut();
    ::malloc_trim(0);
    std::printf("%-8d %14zu %14zu %14ld %16zu %14ld\n", n, rings >> 10, (rings / n) >> 10, pinned,
                wrote >> 10, RssKiB() - idle);
  }
  std::printf("(a peer's part of the rings: %zu KiB; a ring past it: %zu bytes)\n",
              copse::netstack::TcpConfig{}.peer_buf_max >> 10, BufferBudget::kMinRing);
  return 0;
}
