// The agent started with -ssh, reached with OpenSSH's client: the start-up
// log line, the host key kept across restarts (as ssh-keyscan sees it), a
// session without the agent's environment, and the fatal and non-fatal
// failures of the SSH server, and no session program left behind at a stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "copse/testing/free_port.hpp"
#include "copse/testing/refused_port.hpp"
#include "sshd/testing/ssh_client.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using copse::testing::FreePort;  // the agent binds it itself

class SshAgent : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    pub_ = sshd::testing::MakeClientKey(dir_ / "client");
    ASSERT_FALSE(pub_.empty()) << "ssh-keygen is needed (make deps installs openssh-client)";
    port_ = FreePort();
    env_ = {{"PATH", std::getenv("PATH")},
            {"TAMARIN_KESTREL", "http://127.0.0.1:" + std::to_string(kestrel_.Port())},
            {"TAMARIN_TOKEN", "site-token-that-must-stay-in-the-agent"},
            {"TAMARIN_SSH", "1"}};
  }

  std::unique_ptr<tests::Proc> Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-data", (dir_ / "data").string(), "-ssh-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<tests::Proc>(tests::BinPath("tamarin"), args, env_, dir_.string());
  }
  // The fingerprint of the start-up line.
  std::string Listening(tests::Proc& p) {
    const std::string head = "ssh: listening on 127.0.0.1:" + std::to_string(port_) + ", host key ";
    if (!p.WaitErr(head)) return "";
    std::smatch m;
    std::string err = p.Err();
    if (!std::regex_search(err, m, std::regex(head + "(SHA256:[A-Za-z0-9+/]{43})\n"))) return "";
    return m[1];
  }
  int Stop(tests::Proc& p, int sig = SIGINT) {
    p.Signal(sig);
    return p.Wait();
  }

  void StopWithAProgramRunning(int sig);

  copse::testing::RefusedPort kestrel_;  // no control server: the agent retries and goes on
  std::string pub_;
  int port_ = 0;
  Env env_;
};

TEST_F(SshAgent, ServesSessionsWithoutItsEnvironmentAndKeepsItsHostKey) {
  std::ofstream(dir_ / "data" / "authorized_keys") << pub_;
  auto agent = Start();
  const std::string fp = Listening(*agent);
  ASSERT_FALSE(fp.empty()) << agent->Err();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data" / "ssh_host_ed25519_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto scan = sshd::testing::RunShell(
      "sh -c 'ssh-keyscan -T 20 -t ed25519 -p " + std::to_string(port_) + " 127.0.0.1 2>/dev/null | ssh-keygen -lf -'",
      dir_);
  EXPECT_NE(scan.out.find(fp), std::string::npos) << scan.out << scan.err;

  auto env = sshd::testing::RunShell(sshd::testing::SshCommand(dir_ / "client", port_) + " x@127.0.0.1 env", dir_);
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("HOME="), std::string::npos) << env.out;
  EXPECT_EQ(env.out.find("site-token-that-must-stay-in-the-agent"), std::string::npos) << env.out;
  EXPECT_EQ(env.out.find("TAMARIN_"), std::string::npos) << env.out;
  EXPECT_TRUE(agent->WaitErr("ssh: 127.0.0.1:")) << agent->Err();
  EXPECT_EQ(Stop(*agent), 0) << agent->Err();

  auto again = Start();
  EXPECT_EQ(Listening(*again), fp) << again->Err();
  EXPECT_EQ(Stop(*again), 0);
}

TEST_F(SshAgent, NewFailuresAreFatalAndAListenFailureIsNot) {
  auto no_keys = Start();
  EXPECT_EQ(no_keys->Wait(), 1);
  EXPECT_NE(no_keys->Err().find("-ssh: authorized keys: open " + (dir_ / "data" / "authorized_keys").string() +
                                ": No such file or directory"),
            std::string::npos)
      << no_keys->Err();

  std::ofstream(dir_ / "keys") << "# nobody yet\n";
  auto empty = Start({"-ssh-keys", (dir_ / "keys").string()});
  EXPECT_EQ(empty->Wait(), 1);
  EXPECT_NE(empty->Err().find("-ssh: " + (dir_ / "keys").string() + " has no public keys"), std::string::npos)
      << empty->Err();

  // The port is taken: the SSH server stops, the agent goes on.
  std::ofstream(dir_ / "keys") << pub_;
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  auto busy = Start({"-ssh-keys", (dir_ / "keys").string()});
  EXPECT_TRUE(busy->WaitErr("ssh: stopped: listen tcp 127.0.0.1:" + std::to_string(port_))) << busy->Err();
  EXPECT_EQ(busy->Wait(2s), -1) << "the agent ended with its SSH server";
  EXPECT_EQ(Stop(*busy), 0);
  ::close(taken);
}

// A session's program that ignores SIGHUP is killed before the agent ends,
// not left running on its own, whichever signal stops the agent.
TEST_F(SshAgent, AStoppingAgentEndsProgramsThatIgnoreHangup) {
  std::ofstream(dir_ / "data" / "authorized_keys") << pub_;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    StopWithAProgramRunning(sig);
  }
}

void SshAgent::StopWithAProgramRunning(int sig) {
  auto agent = Start();
  ASSERT_FALSE(Listening(*agent).empty()) << agent->Err();
  const auto pid_file = dir_ / "pid";
  std::filesystem::remove(pid_file);
  tests::Proc client("/bin/sh",
                     {"-c", sshd::testing::SshCommand(dir_ / "client", port_) + " x@127.0.0.1 'trap \"\" HUP; echo $$ >" +
                                pid_file.string() + "; exec sleep 300'"},
                     {{"PATH", std::getenv("PATH")}}, dir_.string());
  pid_t pid = 0;
  for (int i = 0; i < 2000 && pid <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    pid = std::atoi(sshd::testing::ReadFile(pid_file).c_str());
  }
  ASSERT_GT(pid, 0) << agent->Err();

  EXPECT_EQ(Stop(*agent, sig), 0) << agent->Err();
  // Gone, or at most a zombie its new parent has yet to reap.
  bool alive = true;
  for (int i = 0; i < 100 && alive; ++i) {
    std::string stat = sshd::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    alive = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive) << "the session's program outlived the agent";
  if (alive) ::kill(pid, SIGKILL);
  EXPECT_NE(client.Wait(), -1);
}

}  // namespace
