// The agent with discovery on, end to end inside a network namespace the
// test makes (root only): kestrel-dev, OpenSSH's sshd and the agent all run
// there, so the agent's sweep of this machine and of its subnet stays there.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
const Env kEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

class DiscoveryAgent : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/sshd is missing (make deps installs it)";
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    made_ = true;
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set lo up && ip -n " + ns_ + " link add va type veth peer name vb && ip -n " +
                 ns_ + " link set va up && ip -n " + ns_ + " addr add 10.78.0.1/32 dev va"),
              0);
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()), 0);
    std::ofstream(dir_ / "sshd_config") << "Port 22\nHostKey " << (dir_ / "host_key").string() << "\nPidFile "
                                        << (dir_ / "sshd.pid").string() << "\nUsePAM no\n";
    fs::create_directories("/run/sshd");
    sshd_ = InNs({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()});
  }
  void TearDown() override {
    procs_.clear();
    if (made_) Sh("ip netns del " + ns_);
  }
  int Sh(const std::string& cmd) { return std::system((cmd + " >>" + (dir_ / "sh.log").string() + " 2>&1").c_str()); }
  tests::Proc* InNs(std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns_});
    procs_.push_back(std::make_unique<tests::Proc>("/usr/sbin/ip", args, kEnv, dir_.string()));
    return procs_.back().get();
  }

  const std::string ns_ = "tmdagent" + std::to_string(::getpid());
  bool made_ = false;
  std::vector<std::unique_ptr<tests::Proc>> procs_;
  tests::Proc* sshd_ = nullptr;
};

struct AgentCase {
  std::string name;
  std::vector<std::string> flags;
  std::vector<std::string> want;  // "host port source service", sorted
};

TEST_F(DiscoveryAgent, ReportsWhatItFound) {
  std::ofstream(dir_ / "site.json") << R"({"version": 1})";
  tests::Proc* kestrel = InNs({tests::BinPath("kestrel-dev"), "-listen", "127.0.0.1:0", "-token", "T", "-config",
                               (dir_ / "site.json").string(), "-hold", "1"});
  std::smatch m;
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::regex_search(out = kestrel->Out(), m, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(m.empty()) << out << kestrel->Err();
  const std::string kport = m[1];
  const std::string kestrel_http = "127.0.0.1 " + kport + " local http";

  const AgentCase cases[] = {
      // sshd listens on 0.0.0.0 and ::, one record at 127.0.0.1.
      {"-discover", {"-discover"}, {"127.0.0.1 22 local ssh", kestrel_http}},
      {"-discover-subnets",
       {"-discover-subnets", "10.78.0.1/32", "-discover-ports", "22"},
       {"10.78.0.1 22 scan ssh", "127.0.0.1 22 local ssh", kestrel_http}},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reports_before = kestrel->Out().size();
    std::vector<std::string> args = {tests::BinPath("tamarin"), "-kestrel", "http://127.0.0.1:" + kport, "-token", "T",
                                     "-data", (dir_ / "data").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    tests::Proc* agent = InNs(args);
    ASSERT_TRUE(agent->WaitErr(fmt::format("discovery: {} service(s) found", c.want.size()), 60s)) << agent->Err();
    // A new configuration makes the agent report at once.
    std::ofstream(dir_ / "site.json") << R"({"version": )" << ++version << "}";
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      std::istringstream lines(kestrel->Out().substr(reports_before));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("report: ", 0) != 0) continue;
        const auto rep = nlohmann::json::parse(line.substr(8));
        if (!rep.contains("discovered")) continue;
        got.clear();
        for (const auto& d : rep["discovered"]) {
          EXPECT_EQ(d["proto"], "tcp");
          got.push_back(fmt::format("{} {} {} {}", d["host"].get<std::string>(), d["port"].get<int>(),
                                    d["source"].get<std::string>(), d.value("service", "")));
        }
      }
    }
    EXPECT_EQ(got, c.want) << kestrel->Out().substr(reports_before);
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(), 0);
  }
}

}  // namespace
