// Long runs of tunnelled TCP streams, every byte checked and every ending
// seen: the target or the edge half-closing first (or both at once), many
// streams in parallel, a clean path or a relay that loses and reorders the
// WireGuard datagrams, with edge-dev (our stack at both ends) or
// wireguard-go with the kernel's TCP/IP (root) as the edge. A stream passes
// when each side read exactly what the other wrote, in order, and then an
// orderly end: no short read ended by a FIN, no reset.
//
// STREAM_INTEGRITY_ROUNDS multiplies the rounds of each case (default 1).
#include "copse/tunnel/ports.hpp"
#include "tests/stream_check.hpp"
#include "tests/wggo_site.hpp"

namespace edge_e2e {
namespace {

// The cases each edge runs, on each path: the half-close orders with one
// large stream at a time, then many streams at once (past the listener's
// half-open share for one source: most of them are made by SYN cookies),
// then a target that reads slowly, so the windows shut and open.
const Case& CaseOf(bool lossy, int i) {
  static const Case kClean[] = {
      {HalfClose::TargetFirst, 32 << 20, 0, 1, 20},
      {HalfClose::EdgeFirst, 8 << 20, 8 << 20, 1, 20},
      {HalfClose::Both, 8 << 20, 8 << 20, 1, 20},
      {HalfClose::TargetFirst, 256 << 10, 0, 200, 3},
      {HalfClose::Both, 128 << 10, 128 << 10, 1000, 2},
      {HalfClose::TargetFirst, 8 << 20, 0, 1, 10, true},
  };
  static const Case kLossy[] = {
      {HalfClose::TargetFirst, 8 << 20, 0, 1, 10},
      {HalfClose::EdgeFirst, 4 << 20, 4 << 20, 1, 10},
      {HalfClose::Both, 4 << 20, 4 << 20, 1, 10},
      {HalfClose::TargetFirst, 256 << 10, 0, 200, 2},
      {HalfClose::Both, 128 << 10, 128 << 10, 1000, 1},
      {HalfClose::TargetFirst, 8 << 20, 0, 1, 10, true},
  };
  return lossy ? kLossy[i] : kClean[i];
}
constexpr int kCases = 6;

using Param = std::tuple<bool, int>;  // lossy, the case

std::string ParamName(const ::testing::TestParamInfo<Param>& p) {
  const auto [lossy, i] = p.param;
  const Case& c = CaseOf(lossy, i);
  const char* order = c.order == HalfClose::TargetFirst ? "TargetFirst"
                      : c.order == HalfClose::EdgeFirst ? "EdgeFirst"
                                                        : "Both";
  return std::string(lossy ? "Lossy" : "Clean") + "_" + order + "_" + std::to_string(c.parallel) + "AtOnce" +
         (c.slow_target ? "_SlowTarget" : "");
}

// ---- a relay that loses and reorders ---------------------------------------

// The benchmarks' relay (bench/tunnel_load relay) between the agent and the
// edge's UDP port: it loses and reorders the WireGuard datagrams.
class LossyRelay {
 public:
  LossyRelay(const std::string& dir, int upstream_port, double loss, double reorder)
      : proc_({BinDir() + "/../bench/tunnel_load", "relay", "0", "127.0.0.1:" + std::to_string(upstream_port),
               std::to_string(loss), std::to_string(reorder)},
              dir, "relay") {
    std::optional<std::string> p;
    if (Eventually([&] { return (p = proc_.After("listening on port ", false)).has_value(); }, 30s)) {
      port = std::atoi(p->c_str());
    }
  }
  int port = 0;  // 0: it did not start

 private:
  Proc proc_;
};

constexpr double kLoss = 0.03;
constexpr double kReorder = 0.01;

// ---- edge-dev as the edge ----------------------------------------------------

class EdgeDevIntegrity : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(kV4);
    if (std::get<0>(GetParam())) {
      site_->route = [this](int edge_port) {
        relay_ = std::make_unique<LossyRelay>(site_->dir, edge_port, kLoss, kReorder);
        return relay_->port;
      };
    }
    ASSERT_TRUE(site_->Start());
  }
  void TearDown() override {
    if (HasFailure() && site_) {
      std::cerr << "--- agent log\n" << site_->agent->Err() << "--- edge-dev log\n" << site_->edge->Err();
    }
    relay_.reset();
    site_.reset();
  }
  Dialer Dial() {
    return [this](int port) { return site_->Stream(Header(port)); };
  }
  std::unique_ptr<Site> site_;
  std::unique_ptr<LossyRelay> relay_;
};

TEST_P(EdgeDevIntegrity, EveryByteAndEveryEnd) {
  Check(Dial(), CaseOf(std::get<0>(GetParam()), std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Cases, EdgeDevIntegrity, ::testing::Combine(::testing::Bool(), ::testing::Range(0, kCases)),
                         ParamName);

// ---- wireguard-go and the kernel's TCP/IP as the edge -------------------------

constexpr const char* kWgEdgeIp = "10.92.0.1";
constexpr const char* kWgAgentIp = "10.92.0.2";

class KernelEdgeIntegrity : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (auto why = WgGoSite::Enter(); !why.empty()) GTEST_SKIP() << why;
    std::function<int(int)> route;
    if (std::get<0>(GetParam())) {
      route = [this](int edge_port) {
        relay_ = std::make_unique<LossyRelay>(site_.dir, edge_port, kLoss, kReorder);
        return relay_->port;
      };
    }
    ASSERT_TRUE(site_.Start(route));
  }
  void TearDown() override {
    if (HasFailure() && site_.agent) std::cerr << "--- agent log\n" << site_.agent->Err();
  }
  static Dialer Dial() {
    return [](int port) {
      int fd = DialTcp(kWgAgentIp, copse::tunnel::kTcpPort);
      if (fd >= 0) SendAll(fd, Header(port) + "\n");
      return fd;
    };
  }

  WgGoSite site_{kWgEdgeIp, kWgAgentIp};
  std::unique_ptr<LossyRelay> relay_;  // ends before the site takes its folder
};

TEST_P(KernelEdgeIntegrity, EveryByteAndEveryEnd) {
  Check(Dial(), CaseOf(std::get<0>(GetParam()), std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelEdgeIntegrity, ::testing::Combine(::testing::Bool(), ::testing::Range(0, kCases)),
                         ParamName);

}  // namespace
}  // namespace edge_e2e
