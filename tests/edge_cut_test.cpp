// Tunnelled streams that end by anything but an orderly end of their other
// side: the agent stopping, the edge leaving the configuration, the target
// resetting. Each peer must see a reset, never an orderly end that would
// pass a cut transfer for a whole one. The agent, kestrel-dev and edge-dev
// run as processes; the targets are the kernel's TCP.
#include "tests/edge_harness.hpp"

namespace edge_e2e {
namespace {

// A target that reads until its connection ends and says how it ended.
class Sink {
 public:
  explicit Sink(const std::string& host)
      : target_(host, [this](int c) {
          char buf[65536];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0) {
              got_ += n;
              continue;
            }
            end_errno_ = n < 0 ? errno : 0;
            done_ = true;
            return;
          }
        }) {}
  int Port() const { return target_.port; }
  int64_t Got() const { return got_; }
  bool Done() const { return done_; }
  int EndErrno() const { return end_errno_; }

 private:
  std::atomic<int64_t> got_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> end_errno_{-1};
  TcpTarget target_;  // last: its thread uses the fields above
};

// Sends until the stream breaks, from a thread of its own.
class Firehose {
 public:
  explicit Firehose(int fd) : fd_(fd), th_([this] {
    const std::string chunk(1 << 16, 'z');
    while (SendAll(fd_, chunk)) {
    }
  }) {}
  ~Firehose() {
    shutdown(fd_, SHUT_RDWR);
    th_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread th_;
};

using EdgeCut = SiteTest;

TEST_P(EdgeCut, StoppingTheAgentResetsEveryTarget) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    if (!site_) {
      site_ = std::make_unique<Site>(*GetParam());
      ASSERT_TRUE(site_->Start());
    }
    Sink sink(Loopback());
    Firehose edge(site_->Stream(site_->TcpHeader(sink.Port())));
    ASSERT_TRUE(Eventually([&] { return sink.Got() > (1 << 20); }, 30s)) << sink.Got();
    kill(site_->agent->Pid(), sig);
    EXPECT_EQ(site_->agent->Exit(), 0);
    ASSERT_TRUE(Eventually([&] { return sink.Done(); }, 30s));
    EXPECT_EQ(sink.EndErrno(), ECONNRESET) << "after " << sink.Got() << " bytes the target saw "
                                            << (sink.EndErrno() == 0 ? "an orderly end" : strerror(sink.EndErrno()));
    site_.reset();
  }
}

TEST_P(EdgeCut, AnEdgeLeavingTheConfigurationResetsItsTargets) {
  Sink sink(Loopback());
  Firehose edge(site_->Stream(site_->TcpHeader(sink.Port())));
  ASSERT_TRUE(Eventually([&] { return sink.Got() > (1 << 20); }, 30s)) << sink.Got();
  site_->SetConfig(2, GetParam()->agent_a, false);
  ASSERT_TRUE(Eventually([&] { return sink.Done(); }, 30s));
  EXPECT_EQ(sink.EndErrno(), ECONNRESET) << (sink.EndErrno() == 0 ? "an orderly end" : strerror(sink.EndErrno()));
}

// A target that resets: the edge's client sees a reset through the tunnel
// and edge-dev, not an end of stream.
TEST_P(EdgeCut, ATargetResetReachesTheEdgeAsAReset) {
  TcpTarget target(Loopback(), [](int c) {
    SendAll(c, "some of it");
    char b[1];
    recv(c, b, 1, 0);  // the edge's byte: it has what was sent, which a reset would discard
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  });
  int fd = site_->Stream(site_->TcpHeader(target.port));
  std::string got;
  ASSERT_TRUE(ReadExactly(fd, got, 10));
  ASSERT_TRUE(SendAll(fd, "x"));
  char b[16];
  ssize_t n = 0;
  ASSERT_TRUE(Eventually([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return false;
    n = recv(fd, b, sizeof b, 0);
    return n <= 0;
  }, 30s));
  const int why = n < 0 ? errno : 0;
  EXPECT_EQ(why, ECONNRESET) << (why == 0 ? "an orderly end" : strerror(why));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Families, EdgeCut, ::testing::Values(&kV4, &kV6),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace edge_e2e
