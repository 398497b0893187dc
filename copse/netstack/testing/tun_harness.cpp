#include "copse/netstack/testing/tun_harness.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <asio/post.hpp>

namespace copse::netstack::testing {
namespace {

std::atomic<int> harness_counter{0};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a command through the shell; its output (stderr included).
Result<std::string> Run(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return Fail("popen: " + std::string(std::strerror(errno)));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  if (status != 0) {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail("command failed (status " + std::to_string(code) + "): " + cmd + ": " + out);
  }
  return out;
}

// Opens a TUN device from a thread that has entered the namespace, so the
// device is born there; the descriptor works from any namespace.
Result<int> OpenTunIn(const std::string& netns, const std::string& dev) {
  Result<int> result = Fail("tun: not opened");
  std::thread t([&] {
    int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      result = Fail("open netns " + netns + ": " + std::strerror(errno));
      return;
    }
    if (::setns(ns, CLONE_NEWNET) != 0) {
      result = Fail("setns " + netns + ": " + std::string(std::strerror(errno)));
      ::close(ns);
      return;
    }
    ::close(ns);
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      result = Fail("open /dev/net/tun: " + std::string(std::strerror(errno)));
      return;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      result = Fail("TUNSETIFF " + dev + ": " + std::string(std::strerror(errno)));
      ::close(fd);
      return;
    }
    result = fd;
  });
  t.join();
  return result;
}

}  // namespace

std::optional<std::string> TunHarness::SkipReason() {
  if (::geteuid() != 0) return "needs root (network namespaces and a TUN device)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!Run("ip -V")) return "no ip tool (iproute2)";
  return std::nullopt;
}

Result<std::unique_ptr<TunHarness>> TunHarness::Create(Options opts) {
  if (auto why = SkipReason()) return Fail("tun harness: " + *why, ErrorKind::Unsupported);
  std::unique_ptr<TunHarness> h(new TunHarness);
  int n = harness_counter.fetch_add(1);
  h->netns_ = "tmrns-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  h->dev_ = "tmrtun" + std::to_string(n);
  // Each harness has a namespace of its own, so the addresses never clash.
  h->kernel_v4_ = asio::ip::make_address("10.77.0.1");
  h->stack_v4_ = asio::ip::make_address("10.77.0.2");
  h->kernel_v6_ = asio::ip::make_address("fd77::1");
  h->stack_v6_ = asio::ip::make_address("fd77::2");
  if (auto r = Run("ip netns add " + h->netns_); !r) return Fail(Error::Wrap("tun harness", r.error()));
  auto fd = OpenTunIn(h->netns_, h->dev_);
  if (!fd) return Fail(Error::Wrap("tun harness", fd.error()));  // the destructor removes the netns
  h->fd_ = *fd;
  const std::string& d = h->dev_;
  std::string setup =
      "ip link set lo up && "
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d + ".disable_ipv6=0 && "
      "ip link set " + d + " mtu " + std::to_string(opts.mtu) + " && "
      "ip addr add 10.77.0.1/24 dev " + d + " && "
      "ip -6 addr add fd77::1/64 dev " + d + " nodad && "
      "ip link set " + d + " up";
  if (auto r = h->Exec(setup); !r) return Fail(Error::Wrap("tun harness", r.error()));
  return h;
}

TunHarness::~TunHarness() {
  if (fd_ >= 0) ::close(fd_);
  if (!netns_.empty()) (void)Run("ip netns del " + netns_);
}

std::string TunHarness::ExecPrefix() const { return "ip netns exec " + netns_ + " "; }

Result<std::string> TunHarness::Exec(const std::string& cmd) const {
  return Run(ExecPrefix() + "sh -c " + Quote(cmd));
}

// --- TunPump ---------------------------------------------------------------

std::shared_ptr<TunPump> TunPump::Create(asio::any_io_executor ex, int fd, PacketHandler to_stack,
                                         Impairment imp) {
  return std::shared_ptr<TunPump>(new TunPump(std::move(ex), fd, std::move(to_stack), imp));
}

TunPump::TunPump(asio::any_io_executor ex, int fd, PacketHandler to_stack, Impairment imp)
    : strand_(asio::make_strand(ex)),
      sd_(strand_, ::dup(fd)),
      fd_(fd),
      to_stack_handler_(std::move(to_stack)),
      imp_(imp),
      rng_(imp.seed),
      to_stack_link_(imp.rate, imp.queue_limit),
      to_kernel_link_(imp.rate, imp.queue_limit),
      delay_timer_(strand_) {}

PacketHandler TunPump::OutputHandler() {
  return [self = shared_from_this()](std::span<Packet> pkts) { self->Output(pkts); };
}

void TunPump::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->ReadMore(); });
}

void TunPump::Stop() {
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    std::error_code ec;
    self->sd_.cancel(ec);
    self->delay_timer_.cancel();
    self->delayed_.clear();
  });
}

void TunPump::ReadMore() {
  if (stopped_) return;
  reading_ = NewPacket();
  auto* buf = reading_->storage() + PacketBuf::kHeadroom;
  sd_.async_read_some(asio::buffer(buf, PacketBuf::kMaxPayload),
                      [self = shared_from_this()](std::error_code ec, std::size_t n) {
                        if (ec || self->stopped_) return;
                        self->OnRead(n);
                      });
}

void TunPump::OnRead(std::size_t n) {
  Time now = Clock::now();
  reading_->set(PacketBuf::kHeadroom, n);
  Impair(std::move(reading_), true, now);
  // Take what else is waiting without going back to the reactor, so the
  // stack sees packets in batches.
  for (int i = 0; i < 63; ++i) {
    Packet p = NewPacket();
    ssize_t r = ::read(fd_, p->storage() + PacketBuf::kHeadroom, PacketBuf::kMaxPayload);
    if (r <= 0) break;
    p->set(PacketBuf::kHeadroom, std::size_t(r));
    Impair(std::move(p), true, now);
  }
  FlushBatch();
  ReadMore();
}

void TunPump::FlushBatch() {
  if (batch_.empty()) return;
  to_stack_ += batch_.size();
  to_stack_handler_(std::span<Packet>(batch_));
  batch_.clear();
}

void TunPump::Output(std::span<Packet> pkts) {
  if (stopped_) return;
  if (!imp_.active()) {
    for (auto& p : pkts) {
      if (p) WriteFd(*p);
    }
    return;
  }
  std::vector<Packet> moved;
  moved.reserve(pkts.size());
  for (auto& p : pkts) {
    if (p) moved.push_back(std::move(p));
  }
  asio::post(strand_, [self = shared_from_this(), moved = std::move(moved)]() mutable {
    Time now = Clock::now();
    for (auto& p : moved) self->Impair(std::move(p), false, now);
  });
}

void TunPump::Impair(Packet pkt, bool toward_stack, Time now) {
  if (imp_.active()) {
    if (imp_.loss > 0 && uni_(rng_) < imp_.loss) return;
    auto left = (toward_stack ? to_stack_link_ : to_kernel_link_).Admit(pkt->size(), now);
    if (!left) return;
    Time due = *left + imp_.delay;
    if (imp_.reorder > 0 && uni_(rng_) < imp_.reorder) due += imp_.reorder_delay;
    if (due > now) {
      delayed_.emplace(due, std::pair{toward_stack, std::move(pkt)});
      ArmDelay();
      return;
    }
  }
  if (toward_stack) {
    batch_.push_back(std::move(pkt));
  } else {
    WriteFd(*pkt);
  }
}

void TunPump::ArmDelay() {
  if (delayed_.empty() || stopped_) return;
  Time first = delayed_.begin()->first;
  if (delay_armed_ && *delay_armed_ <= first) return;
  delay_armed_ = first;
  delay_timer_.expires_at(first);
  delay_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->OnDelay();
  });
}

void TunPump::OnDelay() {
  delay_armed_.reset();
  Time now = Clock::now();
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    auto node = delayed_.extract(delayed_.begin());
    auto& [toward_stack, pkt] = node.mapped();
    if (toward_stack) {
      batch_.push_back(std::move(pkt));
    } else {
      WriteFd(*pkt);
    }
  }
  FlushBatch();
  ArmDelay();
}

void TunPump::WriteFd(PacketBuf& pkt) {
  ssize_t r = ::write(fd_, pkt.data(), pkt.size());
  if (r < 0) {
    ++write_dropped_;
  } else {
    ++to_kernel_;
  }
}

// --- TunStack --------------------------------------------------------------

Result<std::unique_ptr<TunStack>> TunStack::Create(Options opts) {
  auto h = TunHarness::Create();
  if (!h) return tl::unexpected(h.error());
  std::unique_ptr<TunStack> t(new TunStack);
  t->harness_ = std::move(*h);
  t->local_ = opts.v6 ? t->harness_->stack_v6() : t->harness_->stack_v4();
  t->kernel_ = opts.v6 ? t->harness_->kernel_v6() : t->harness_->kernel_v4();
  // The pump is made after the stack whose output it is, so the output
  // reaches it through a holder filled in once it exists. The pump holds the
  // stack strongly (no lock of a weak pointer per batch on the input path);
  // the destructor breaks the loop.
  auto holder = t->holder_ = std::make_shared<std::shared_ptr<TunPump>>();
  t->stack_ = Stack::Create(t->io_.get_executor(), {t->local_, 1280,
                                                     [holder](std::span<Packet> p) {
                                                       if (*holder) (*holder)->Output(p);
                                                     },
                                                     {}, opts.tcp});
  t->pump_ = TunPump::Create(t->io_.get_executor(), t->harness_->fd(),
                             [s = t->stack_](std::span<Packet> p) { s->Input(p); }, opts.impairment);
  *holder = t->pump_;
  t->pump_->Start();
  t->work_.emplace(t->io_.get_executor());
  for (int i = 0; i < 2; ++i) t->threads_.emplace_back([io = &t->io_] { io->run(); });
  return t;
}

TunStack::~TunStack() {
  stack_->Close();
  pump_->Stop();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  *holder_ = nullptr;  // the stack's output holds the pump, the pump the stack
}

}  // namespace copse::netstack::testing
