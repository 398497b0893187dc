#pragma once
// Fixture for interoperation with an independent WireGuard: Debian's wireguard-go with
// the kernel's IP stack behind its TUN device, all inside a network
// namespace private to this test process (made with unshare, so it ends
// with the process and touches nothing outside).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "copse/testing/eventually.hpp"
#include "copse/wireguard/crypto.hpp"
#include "copse/wireguard/interface.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/uapi.hpp"

namespace copse::wireguard::interop {

using copse::testing::Eventually;

using namespace std::chrono_literals;

inline std::string base64(const Key& k) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < 33; i += 3) {
    const uint32_t v = uint32_t(k[i]) << 16 | (i + 1 < 32 ? uint32_t(k[i + 1]) << 8 : 0) |
                       (i + 2 < 32 ? uint32_t(k[i + 2]) : 0);
    s += t[v >> 18 & 63];
    s += t[v >> 12 & 63];
    s += i + 1 < 32 ? t[v >> 6 & 63] : '=';
    s += i + 2 < 32 ? t[v & 63] : '=';
  }
  return s;
}

// Runs a shell command; its output, and whether it exited 0.
inline std::pair<bool, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {false, "popen failed"};
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  const int st = pclose(f);
  return {st == 0, out};
}

// Swaps the addresses and ports of an IPv4/UDP packet: the Internet
// checksums are sums, so they stay valid.
inline bool EchoUdp(PacketBuf& p) {
  uint8_t* d = p.data();
  if (p.size() < 28 || d[0] != 0x45 || d[9] != 17) return false;
  for (int i = 0; i < 4; ++i) std::swap(d[12 + i], d[16 + i]);
  std::swap(d[20], d[22]);
  std::swap(d[21], d[23]);
  return true;
}

// wireguard-go on interface `name` at 10.99.0.2/24, peer of our engine at 10.99.0.1.
class WireguardGo {
 public:
  explicit WireguardGo(std::string name) : name_(std::move(name)) {}
  ~WireguardGo() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    unlink(("/var/run/wireguard/" + name_ + ".sock").c_str());
    unlink(log_.c_str());
  }

  // Empty on success, else what went wrong.
  std::string Start() {
    log_ = "/tmp/" + name_ + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test even when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      setenv("LOG_LEVEL", "verbose", 1);
      execlp("wireguard-go", "wireguard-go", "-f", name_.c_str(), (char*)nullptr);
      _exit(127);
    }
    const std::string sock = "/var/run/wireguard/" + name_ + ".sock";
    if (!Eventually([&] { struct stat st; return stat(sock.c_str(), &st) == 0; }, 20s)) {
      return "wireguard-go did not start: " + Log();
    }
    return "";
  }

  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string log_;
  pid_t pid_ = -1;
};

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_ = "needs root (network namespace, TUN device)";
      return;
    }
    for (const char* tool : {"wireguard-go", "wg", "ip", "python3"}) {
      if (!Sh(std::string("command -v ") + tool).first) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    // A namespace of our own: this process and its children only.
    if (unshare(CLONE_NEWNET) != 0) {
      skip_ = "cannot create a network namespace";
      return;
    }
    auto [ok, out] = Sh("ip link set lo up");
    if (!ok) skip_ = "cannot bring up loopback: " + out;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    GeneratePrivate(our_priv_);
    GeneratePrivate(their_priv_);
    auto t = Interface::Create(io_.get_executor(), [this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += std::string(l) + "\n";
    });
    ASSERT_TRUE(t);
    iface_ = *t;
    iface_->SetInbound([this](std::span<Packet> pkts) {
      for (auto& p : pkts) {
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(reinterpret_cast<const char*>(p->data()), p->size());
        }
        if (echo && EchoUdp(*p)) {
          Packet out = std::move(p);
          iface_->SendPackets(std::span<Packet>(&out, 1));
        }
      }
    });
  }

  void TearDown() override {
    if (iface_) iface_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts wireguard-go with its address and our engine as its peer.
  void StartPeer(bool give_endpoint) {
    wg_ = std::make_unique<WireguardGo>("tmwg" + std::to_string(getpid() % 100000) + std::to_string(++seq_));
    const std::string err = wg_->Start();
    ASSERT_EQ(err, "");
    {
      std::ofstream f("/tmp/" + wg_->name() + ".key");
      f << base64(their_priv_) << "\n";
    }
    std::string cmd = "wg set " + wg_->name() + " private-key /tmp/" + wg_->name() + ".key listen-port 0 peer " +
                      base64(PublicFromPrivate(our_priv_)) + " allowed-ips 10.99.0.1/32";
    if (give_endpoint) cmd += " endpoint 127.0.0.1:" + std::to_string(iface_->ListenPort());
    auto [ok, out] = Sh(cmd);
    unlink(("/tmp/" + wg_->name() + ".key").c_str());
    ASSERT_TRUE(ok) << out;
    auto [ok2, out2] = Sh("ip addr add 10.99.0.2/24 dev " + wg_->name() + " && ip link set " + wg_->name() + " up");
    ASSERT_TRUE(ok2) << out2;
  }

  uint16_t PeerPort() {
    auto [ok, out] = Sh("wg show " + wg_->name() + " listen-port");
    return ok ? static_cast<uint16_t>(std::stoi(out)) : 0;
  }

  std::string PeerDiag() { return wg_ ? wg_->Log() + Sh("wg show " + wg_->name()).second : ""; }

  bool Received(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const auto& r : received_) {
      if (r.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  static std::string skip_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  Key our_priv_{}, their_priv_{};
  std::shared_ptr<Interface> iface_;
  std::unique_ptr<WireguardGo> wg_;
  std::atomic<bool> echo{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::string log_;
  static inline int seq_ = 0;
};
inline std::string Interop::skip_;

inline Packet UdpPacket(const std::string& payload) {
  Packet p = NewPacket();
  const std::size_t total = 28 + payload.size();
  p->resize(total);
  uint8_t* d = p->data();
  std::memset(d, 0, 28);
  d[0] = 0x45;
  d[2] = uint8_t(total >> 8);
  d[3] = uint8_t(total);
  d[8] = 64;
  d[9] = 17;
  const uint8_t src[4] = {10, 99, 0, 1}, dst[4] = {10, 99, 0, 2};
  std::memcpy(d + 12, src, 4);
  std::memcpy(d + 16, dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(d[i]) << 8 | d[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  d[10] = uint8_t(~sum >> 8);
  d[11] = uint8_t(~sum);
  d[20] = 5555 >> 8, d[21] = 5555 & 0xff;  // source port
  d[22] = 9999 >> 8, d[23] = 9999 & 0xff;  // destination port
  d[24] = uint8_t((8 + payload.size()) >> 8);
  d[25] = uint8_t(8 + payload.size());
  // UDP checksum 0: none, allowed over IPv4.
  std::memcpy(d + 28, payload.data(), payload.size());
  return p;
}

}  // namespace copse::wireguard::interop
