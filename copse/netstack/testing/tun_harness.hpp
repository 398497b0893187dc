// Test harness: a network namespace of the test's own with a TUN device
// whose other end is a file descriptor in this process, so the Linux
// kernel's TCP/IP in the namespace can talk to one of our stacks.
//
//   kernel (netns, tun dev 10.77.x.1 / fd77:x::1)  <-- TUN fd -->  TunPump <--> Stack
//
// TunStack puts the three together, as the interop tests and the TUN
// benchmarks use them.
//
// Needs root (CAP_NET_ADMIN), /dev/net/tun and the `ip` tool; SkipReason()
// says why it cannot run. Everything made is removed on destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/netstack/stack.hpp"
#include "copse/testing/bottleneck.hpp"

namespace copse::netstack::testing {

class TunHarness {
 public:
  struct Options {
    std::size_t mtu = 1280;
  };

  // Why the harness cannot run here, or nullopt when it can.
  static std::optional<std::string> SkipReason();
  static Result<std::unique_ptr<TunHarness>> Create(Options opts);
  static Result<std::unique_ptr<TunHarness>> Create() { return Create(Options{}); }
  ~TunHarness();

  // The TUN device's packet end (no packet-information header), non-blocking.
  int fd() const { return fd_; }
  const std::string& netns() const { return netns_; }
  const std::string& dev() const { return dev_; }

  // The kernel's addresses on the device, and the ones left for our stack.
  asio::ip::address kernel_v4() const { return kernel_v4_; }
  asio::ip::address stack_v4() const { return stack_v4_; }
  asio::ip::address kernel_v6() const { return kernel_v6_; }
  asio::ip::address stack_v6() const { return stack_v6_; }

  // Runs a shell command inside the namespace; its standard output, or an
  // error with the exit status and output when it fails.
  Result<std::string> Exec(const std::string& cmd) const;
  // The prefix that runs a command in the namespace ("ip netns exec NS ").
  std::string ExecPrefix() const;

 private:
  TunHarness() = default;
  int fd_ = -1;
  std::string netns_;
  std::string dev_;
  asio::ip::address kernel_v4_, stack_v4_, kernel_v6_, stack_v6_;
};

// What to do to packets between the TUN device and the stack, both ways.
struct Impairment {
  double loss = 0;     // probability a packet is dropped
  double reorder = 0;  // probability a packet is held back by reorder_delay
  Duration delay{};    // one-way delay added to every packet
  Duration reorder_delay = std::chrono::milliseconds(2);
  uint64_t seed = 1;
  // A bottleneck in each direction: bytes per second (0: none) and the
  // bytes its queue holds (0: unbounded); see copse::testing::Bottleneck.
  double rate = 0;
  std::size_t queue_limit = 0;
  bool active() const { return loss > 0 || reorder > 0 || delay.count() > 0 || rate > 0; }
};

// Moves packets between a TUN fd and a stack: reads the fd into pooled
// buffers and hands them to `to_stack` in batches; Output() writes the
// stack's packets to the fd. Runs on its own strand. The stack's output
// holds the pump, so a `to_stack` that holds the stack strongly makes a loop
// that its owner must break at the end (TunStack does), or the two keep each
// other alive.
class TunPump : public std::enable_shared_from_this<TunPump> {
 public:
  static std::shared_ptr<TunPump> Create(asio::any_io_executor ex, int fd, PacketHandler to_stack,
                                         Impairment imp = {});
  // The stack's output: safe from any thread, never blocks.
  void Output(std::span<Packet> pkts);
  // A PacketHandler that calls Output on this pump (keeps it alive).
  PacketHandler OutputHandler();
  void Start();
  void Stop();

  uint64_t to_stack() const { return to_stack_.load(); }
  uint64_t to_kernel() const { return to_kernel_.load(); }
  uint64_t write_dropped() const { return write_dropped_.load(); }

 private:
  TunPump(asio::any_io_executor ex, int fd, PacketHandler to_stack, Impairment imp);
  void ReadMore();
  // Applies the impairment; calls deliver for each packet now or later.
  void OnRead(std::size_t n);
  void Impair(Packet pkt, bool toward_stack, Time now);
  void FlushBatch();
  void WriteFd(PacketBuf& pkt);
  void ArmDelay();
  void OnDelay();

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor sd_;
  int fd_;
  PacketHandler to_stack_handler_;
  Impairment imp_;
  std::atomic<bool> stopped_{false};

  // Strand only.
  Packet reading_;
  std::vector<Packet> batch_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  copse::testing::Bottleneck to_stack_link_, to_kernel_link_;
  std::multimap<Time, std::pair<bool, Packet>> delayed_;  // due -> (toward stack, packet)
  asio::steady_timer delay_timer_;
  std::optional<Time> delay_armed_;

  std::atomic<uint64_t> to_stack_{0}, to_kernel_{0}, write_dropped_{0};
};

// One of our stacks on a harness of its own, behind a TunPump, on an
// io_context run by two threads; the destructor closes both and joins.
class TunStack {
 public:
  struct Options {
    bool v6 = false;  // the stack's address on the device is its IPv6 one
    Impairment impairment = {};
    TcpConfig tcp = {};
  };
  static Result<std::unique_ptr<TunStack>> Create(Options opts);
  ~TunStack();
  TunStack(const TunStack&) = delete;
  TunStack& operator=(const TunStack&) = delete;

  TunHarness& harness() { return *harness_; }
  asio::io_context& io() { return io_; }
  const std::shared_ptr<Stack>& stack() const { return stack_; }
  TunPump& pump() { return *pump_; }
  // The stack's address and the kernel's, of the family asked for.
  const asio::ip::address& local() const { return local_; }
  const asio::ip::address& kernel() const { return kernel_; }

 private:
  TunStack() = default;

  asio::io_context io_{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<TunHarness> harness_;
  asio::ip::address local_, kernel_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TunPump> pump_;
  std::shared_ptr<std::shared_ptr<TunPump>> holder_;  // the stack's way to the pump
  std::vector<std::thread> threads_;
};

}  // namespace copse::netstack::testing
