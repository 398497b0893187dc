// Identification against real servers on a loopback address of the test's
// own (127.x.y.1, from the pid): OpenSSH's sshd, nginx, openssl s_server and
// scripted responders; and the pacing of a real sweep.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "discover/discover.hpp"
#include "discover/testing/test_responder.hpp"
#include "copse/testing/free_port.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace discover {
namespace {

using namespace std::chrono_literals;
using copse::testing::FreePort;
using testing::Responder;
namespace fs = std::filesystem;

const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// 127.x.y.1: loopback, and unlikely to be shared with another test run.
std::string TestAddress(int salt) {
  const int pid = ::getpid();
  return fmt::format("127.{}.{}.{}", 100 + pid % 100, (pid / 100) % 250 + 1, salt);
}

bool Accepts(const std::string& ip, uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Have(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class RealServers : public copse::testing::TempDirTest {
 protected:
  void TearDown() override {
    procs_.clear();  // killed and reaped
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  int Sh(const std::string& cmd) { return std::system((cmd + " >" + (dir_ / "sh.log").string() + " 2>&1").c_str()); }
  void Run(const std::string& path, std::vector<std::string> args) {
    procs_.push_back(std::make_unique<tests::Proc>(path, args, kEnv, dir_.string()));
  }

  std::vector<std::unique_ptr<tests::Proc>> procs_;
};

struct Want {
  std::string service;
  std::string detail;  // a regular expression
};

TEST_F(RealServers, EachNamesItself) {
  for (const char* p : {"/usr/sbin/sshd", "/usr/sbin/nginx", "/usr/bin/openssl", "/usr/bin/ssh-keygen"}) {
    if (!Have(p)) GTEST_SKIP() << p << " is missing (make deps installs it)";
  }
  const std::string ip = TestAddress(1);
  std::map<uint16_t, Want> want;

  const uint16_t ssh = FreePort(ip);
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()), 0);
  Write("sshd_config", fmt::format("Port {}\nListenAddress {}\nHostKey {}\nPidFile {}\nUsePAM no\nStrictModes no\n",
                                   ssh, ip, (dir_ / "host_key").string(), (dir_ / "sshd.pid").string()));
  if (::geteuid() == 0) fs::create_directories("/run/sshd");  // its privilege separation folder
  Run("/usr/sbin/sshd", {"-D", "-e", "-f", (dir_ / "sshd_config").string()});
  want[ssh] = {"ssh", "SSH-2\\.0-OpenSSH_\\S+.*"};

  const uint16_t web = FreePort(ip);
  // Also on ::1 when there is one: a bare IPv6 Host header gets a 400 there.
  const uint16_t web6 = FreePort("::1");  // 0: no IPv6 loopback here
  const std::string listen6 = web6 == 0 ? "" : fmt::format("listen [::1]:{};", web6);
  Write("nginx.conf", fmt::format("daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                                  "events {{ worker_connections 64; }}\n"
                                  "http {{ access_log off; server {{ listen {1}:{2}; {3} location / {{ return 200; }} }} }}\n",
                                  dir_.string(), ip, web, listen6));
  Run("/usr/sbin/nginx", {"-p", dir_.string() + "/", "-c", (dir_ / "nginx.conf").string(), "-e",
                          (dir_ / "error.log").string()});
  want[web] = {"http", "HTTP/1\\.1 200 OK; Server: nginx/[0-9.]+"};

  const uint16_t tls = FreePort(ip);
  ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=probe"
               " -keyout " + (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string()),
            0);
  Run("/usr/bin/openssl", {"s_server", "-quiet", "-www", "-accept", fmt::format("{}:{}", ip, tls), "-cert",
                           (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string()});
  want[tls] = {"https", ""};

  std::vector<std::unique_ptr<Responder>> scripted;
  auto script = [&](uint16_t port, Responder::Script s, Want w) {
    scripted.push_back(std::make_unique<Responder>(ip, port, std::move(s)));
    want[scripted.back()->Port()] = std::move(w);
  };
  script(0, Responder::Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), {"http", "HTTP/1\\.0 200 OK"});
  script(0, Responder::Answer("HTTP/1.1 404 Not Found\r\nDate: x\r\nServer : spaced\r\nserver: tiny/1\r\n\r\n"),
         {"http", "HTTP/1\\.1 404 Not Found; Server: tiny/1"});
  // Not taken for HTTP: the status line must begin with upper-case "HTTP/".
  script(0, Responder::Answer("http/1.0 200 OK\r\nServer: lower\r\n\r\n"), {"", ""});
  script(0, Responder::Banner("220 mail.example.org ESMTP ready\r\n"), {"smtp", "220 mail\\.example\\.org ESMTP ready"});
  script(0, Responder::Banner("ssh-2.0-" + std::string(200, 'x')), {"ssh", "ssh-2\\.0-x{112}"});
  script(0, Responder::Banner("220 welcome\r\n"), {"", "220 welcome"});
  script(5432, Responder::Silent(), {"postgres", ""});
  script(0, Responder::Silent(), {"", ""});

  for (const auto& [port, w] : want) ASSERT_TRUE(Accepts(ip, port)) << "nothing accepts on " << port;

  Config c;
  c.Subnets = {*ParsePrefix(ip + "/32")};
  for (const auto& [port, w] : want) c.Ports.push_back(port);
  c.Rate = 1000;
  copse::Runtime rt(2);
  auto d = *New(c);
  const auto found = rt.BlockOn(d->Sweep(copse::Context::Background()));
  ASSERT_EQ(found.size(), want.size());
  auto it = want.begin();
  for (const auto& r : found) {
    const auto& [port, w] = *it++;
    SCOPED_TRACE(fmt::format("port {} ({})", port, w.service));
    EXPECT_EQ(r.Host, ip);
    EXPECT_EQ(r.Port, port);
    EXPECT_EQ(r.Proto, "tcp");
    EXPECT_EQ(r.Source, "scan");
    EXPECT_EQ(r.Service, w.service);
    EXPECT_TRUE(std::regex_match(r.Detail, std::regex(w.detail))) << r.Detail;
  }

  if (web6 == 0) return;  // no IPv6 loopback here
  Config local;
  local.Local = true;
  local.listening = [web6]() -> copse::Result<std::vector<Listener>> {
    return std::vector<Listener>{{asio::ip::make_address("::1"), web6}};
  };
  const auto v6 = rt.BlockOn((*New(local))->Sweep(copse::Context::Background()));
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].Host, "::1");
  EXPECT_EQ(v6[0].Source, "local");
  EXPECT_TRUE(std::regex_match(v6[0].Detail, std::regex(want[web].detail))) << v6[0].Detail;
}

// The dial of a real sweep, with the moment of every attempt noted.
struct Attempts {
  std::mutex mu;
  std::vector<copse::Time> at;
};

asio::awaitable<copse::Result<std::shared_ptr<copse::ByteStream>>> TimedDial(std::shared_ptr<Attempts> a,
                                                                              copse::Context ctx,
                                                                              std::string address) {
  {
    std::lock_guard lk(a->mu);
    a->at.push_back(copse::Clock::now());
  }
  co_return co_await copse::DialTCP(ctx, std::move(address), copse::Duration::zero());
}

TEST(Pacing, AttemptsNeverOutrunTheRate) {
  const std::string net = TestAddress(0);
  auto attempts = std::make_shared<Attempts>();
  Config c;
  c.Subnets = {*ParsePrefix(net + "/26")};  // 62 addresses, nothing listening
  c.Ports = {9};
  c.Rate = 100;
  c.dial = [attempts](copse::Context ctx, std::string a) { return TimedDial(attempts, std::move(ctx), std::move(a)); };
  copse::Runtime rt(2);
  const auto start = copse::Clock::now();
  auto d = *New(c);  // the bucket starts full here
  const auto found = rt.BlockOn(d->Sweep(copse::Context::Background()));
  EXPECT_TRUE(found.empty());
  std::lock_guard lk(attempts->mu);
  ASSERT_EQ(attempts->at.size(), 62u);
  for (size_t i = 0; i < attempts->at.size(); i++) {
    const double elapsed = std::chrono::duration<double>(attempts->at[i] - start).count();
    EXPECT_LE(static_cast<double>(i + 1), c.Rate * elapsed + 1 + 1e-6) << "attempt " << i;
  }
}

}  // namespace
}  // namespace discover
