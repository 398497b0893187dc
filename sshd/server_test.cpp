// The SSH server against OpenSSH's client, and paramiko where OpenSSH will
// not send what a case needs: commands, streams, terminals, the child's
// environment, sign-in (keys, key types, signatures, the keys file's modes),
// refused requests, connection slots, the sign-in deadline and stopping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/base/blocking.hpp"
#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/log_capture.hpp"
#include "sshd/keys.hpp"
#include "sshd/server.hpp"
#include "sshd/testing/ssh_client.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace sshd {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using sshd::testing::RunShell;

class SshServer : public copse::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::filesystem::temp_directory_path() / ("sshd_client_keys." + std::to_string(::getpid()));
    std::filesystem::create_directories(keys_);
    pub_a_ = sshd::testing::MakeClientKey(keys_ / "a");
    pub_b_ = sshd::testing::MakeClientKey(keys_ / "b");
    pub_c_ = sshd::testing::MakeClientKey(keys_ / "c");
    sshd::testing::MakeClientKey(keys_ / "d");
    pub_rsa_ = sshd::testing::MakeClientKey(keys_ / "rsa", "-t rsa -b 2048 -m PEM");
    pub_dsa_ = sshd::testing::MakeClientKey(keys_ / "dsa", "-t dsa -m PEM");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(keys_); }

  void SetUp() override {
    ASSERT_FALSE(pub_a_.empty()) << "ssh-keygen is needed (make deps installs openssh-client)";
    Keys(pub_a_);
    auto s = Server::New({"", (dir_ / "authorized_keys").string(), (dir_ / "host_key").string(), copse::ProcessLog()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
    auto a = copse::ListenAcceptor(rt_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(a) << a.error().message();
    port_ = a->local_endpoint().port();
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(*a));
    auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
    cancel_ = cancel;
    served_ = asio::co_spawn(rt_.io(), server_->Serve(ctx, listener), asio::use_future);
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(60s), std::future_status::ready) << "Serve did not return after the context ended";
      auto r = served_.get();
      EXPECT_TRUE(r) << r.error().message();
    }
  }

  void Keys(const std::string& text) {
    std::ofstream(dir_ / "authorized_keys") << text;
    std::filesystem::permissions(dir_ / "authorized_keys", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
  }
  std::string Ssh(const std::string& key = "a") { return sshd::testing::SshCommand(keys_ / key, port_); }
  sshd::testing::Ran Run(const std::string& remote, const std::string& input = "", const std::string& key = "a",
                         const std::string& options = "") {
    return RunShell(Ssh(key) + options + " x@127.0.0.1 '" + remote + "'", dir_, input);
  }
  std::string Fp(const std::string& pub) { return Fingerprint(ParseAuthorizedKeys(pub).at(0).blob); }
  // paramiko's attempts on one connection (paramiko_client_testing.py):
  // a result line for each.
  std::vector<std::string> Paramiko(const std::string& user, const std::vector<std::string>& attempts) {
    std::string cmd = "/usr/bin/python3 " SSHD_PARAMIKO_CLIENT " " + std::to_string(port_) + " '" + user + "'";
    for (const auto& a : attempts) cmd += " '" + a + "'";
    auto r = RunShell(cmd, dir_);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (r.status != 0) lines.push_back("exit " + std::to_string(r.status) + ": " + r.err);
    return lines;
  }
  std::string Key(const std::string& name) { return (keys_ / name).string(); }
  static int Count(const copse::testing::LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const auto& m : log.Messages()) n += m.find(fragment) != std::string::npos;
    return n;
  }

  // A raw TCP connection to the server.
  int Dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // What the server sends first: its greeting, or "" when it closes.
  static std::string FirstBytes(int fd, std::chrono::seconds limit = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return "(nothing)";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  // True when the server closes the connection within limit.
  static bool ClosedWithin(int fd, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

  static inline std::filesystem::path keys_;
  static inline std::string pub_a_, pub_b_, pub_c_, pub_rsa_, pub_dsa_;
  copse::Runtime rt_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
  copse::CancelFunc cancel_;
  std::future<copse::Result<void>> served_;
};

TEST_F(SshServer, CommandsStatusesAndStreams) {
  copse::testing::LogCapture log;
  struct Case {
    std::string remote, out, err;
    int status;
  };
  const Case cases[] = {
      {"echo hi", "hi\n", "", 0},
      {"exit 3", "", "", 3},
      {"echo out; echo err >&2; exit 1", "out\n", "err\n", 1},
      {"read a; echo got $a", "got\n", "", 0},  // no input: read meets EOF at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto r = Run(c.remote);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(log.Contains("signed in as x (" + Fp(pub_a_) + ")"));

  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto r = Run("cat", data);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data) << "cat's output differs from its input";
}

TEST_F(SshServer, ChildGetsACleanEnvironmentAndNoAgentDescriptors) {
  ::setenv("TAMARIN_TOKEN", "agent-secret-token", 1);
  int leaked = ::open("/etc/hostname", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);
  auto r = RunShell("env LANG=C.UTF-8 LC_PAPER=a4 NOT_ALLOWED=1 " + Ssh() +
                        " -o SendEnv=LANG -o SendEnv=LC_PAPER -o SendEnv=NOT_ALLOWED -o SetEnv=LC_X=y"
                        " x@127.0.0.1 'env; ls -l /proc/$$/fd; true'",
                    dir_);
  ::close(leaked);
  ::unsetenv("TAMARIN_TOKEN");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("agent-secret-token"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NOT_ALLOWED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/etc/hostname"), std::string::npos) << r.out;
  for (const char* want : {"LANG=C.UTF-8\n", "LC_PAPER=a4\n", "LC_X=y\n", "HOME=", "USER=", "LOGNAME=", "SHELL=", "PATH="}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " missing in\n" << r.out;
  }
}

TEST_F(SshServer, KeysAreReadAgainAtEverySignIn) {
  copse::testing::LogCapture log;
  struct Step {
    const char* name;
    std::string file;
    bool a_in, b_in;
  };
  const Step steps[] = {
      {"only a", pub_a_, true, false},
      {"a with a forced command, b plain", "command=\"echo forced\" " + pub_a_ + pub_b_, false, true},
      {"a added back while running", pub_b_ + pub_a_, true, true},
      {"last key removed", "# nobody\n", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Keys(s.file);
    auto a = Run("echo in", "", "a");
    auto b = Run("echo in", "", "b");
    EXPECT_EQ(a.status, s.a_in ? 0 : 255) << a.err;
    EXPECT_EQ(b.status, s.b_in ? 0 : 255) << b.err;
    if (!s.a_in) {
      EXPECT_NE(a.err.find("Permission denied"), std::string::npos) << a.err;
    }
  }
  EXPECT_TRUE(log.Contains("ssh: sign-in from 127.0.0.1:"));

  std::filesystem::remove(dir_ / "authorized_keys");
  std::filesystem::create_directory(dir_ / "authorized_keys");
  EXPECT_EQ(Run("echo in").status, 255);
  EXPECT_TRUE(log.Contains("ssh: authorized keys: read " + (dir_ / "authorized_keys").string() + ": Is a directory"));
  // The refusal is logged when the server ends the connection, which may
  // be after the client has given up and exited.
  EXPECT_TRUE(Eventually([&] { return log.Contains("(no access)"); }));
}

TEST_F(SshServer, AtMostThreeAttempts) {
  copse::testing::LogCapture log;
  auto key = [](const char* k) { return " -i '" + (keys_ / k).string() + "'"; };
  auto second = Run("echo in", "", "b", key("a"));
  EXPECT_EQ(second.status, 0) << second.err;
  auto fourth = Run("echo in", "", "b", key("c") + key("d") + key("a"));
  EXPECT_EQ(fourth.status, 255);
  EXPECT_EQ(fourth.out, "");
  EXPECT_TRUE(log.Contains("failed: too many authentication failures (key not authorized)"));
}

TEST_F(SshServer, CertificatesNeverSignIn) {
  // An expired certificate of key c for "nobody", with restrictions inside.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + Key("ca") + "' && ssh-keygen -q -s '" + Key("ca") +
                         "' -I review -n nobody -V 20200101:20200102 -O force-command='/bin/echo FORCED'"
                         " -O source-address=10.9.9.9/32 -O no-pty '" + Key("c") + ".pub' 2>/dev/null")
                            .c_str()),
            0);
  const std::string cert = sshd::testing::ReadFile(Key("c") + "-cert.pub");
  const std::string cert_only = " -o PubkeyAcceptedAlgorithms=ssh-ed25519-cert-v01@openssh.com";
  Keys(cert + pub_a_);  // a certificate line, like a line with options, is passed over
  auto listed = Run("echo in", "", "c", cert_only);
  EXPECT_EQ(listed.status, 255) << listed.out;
  EXPECT_NE(listed.err.find("Permission denied"), std::string::npos) << listed.err;
  Keys(pub_c_);  // the plain key listed: its certificate is no stand-in for it
  auto offered = Run("echo in", "", "c", cert_only);
  EXPECT_EQ(offered.status, 255) << offered.out;
  auto plain = Run("echo in", "", "c");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "in\n");
}

TEST_F(SshServer, SecurityKeysAreRefusedWithALinePerConnection) {
  copse::testing::LogCapture log;
  const std::string seed(64, '1');
  auto line = [&](const char* kind) {
    return RunShell("/usr/bin/python3 " SSHD_PARAMIKO_CLIENT " --sk-line " + std::string(kind) + " " + seed, dir_).out;
  };
  Keys(line("sk") + line("sk-ecdsa") + pub_a_);
  const std::string refused = "ssh: security keys are not accepted: their touch cannot be checked";
  // Signatures without the user-presence flag, then a plain key.
  EXPECT_EQ(Paramiko("x", {"sk:" + seed, "sk-ecdsa:" + seed, "key:" + Key("a")}),
            (std::vector<std::string>{"failure", "failure", "success"}));
  EXPECT_TRUE(Eventually([&] { return log.Contains("signed in as x"); }));
  EXPECT_EQ(Count(log, refused), 1);
  EXPECT_EQ(Paramiko("x", {"sk:" + seed}), std::vector<std::string>{"failure"});
  EXPECT_TRUE(Eventually([&] { return Count(log, refused) == 2; }));
}

TEST_F(SshServer, OnlyOpenSshsDefaultAlgorithms) {
  copse::testing::LogCapture log;
  Keys(pub_rsa_ + pub_dsa_ + pub_a_);
  auto rsa = Run("echo in", "", "rsa");  // signed with rsa-sha2-512
  EXPECT_EQ(rsa.status, 0) << rsa.err;
  auto dsa = Run("echo in", "", "dsa", " -o PubkeyAcceptedAlgorithms=+ssh-dss");
  EXPECT_EQ(dsa.status, 255) << dsa.out;
  EXPECT_NE(dsa.err.find("Permission denied"), std::string::npos) << dsa.err;
  EXPECT_TRUE(Eventually([&] { return log.Contains("(key type ssh-dss not accepted)"); }));
  // Signatures sent without asking first: libssh refuses to verify them.
  EXPECT_EQ(Paramiko("x", {"sha1:" + Key("rsa"), "key:" + Key("a")}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(Eventually([&] { return log.Contains("failed: bad signature: ssh-rsa signatures are not accepted"); }));
  EXPECT_EQ(Paramiko("x", {"key:" + Key("dsa")}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(Eventually([&] { return log.Contains("failed: bad signature: ssh-dss signatures are not accepted"); }));
  EXPECT_EQ(Paramiko("x", {"key:" + Key("rsa")}), std::vector<std::string>{"success"});
}

TEST_F(SshServer, ABadSignatureEndsTheConnectionAtOnce) {
  copse::testing::LogCapture log;
  // Neither waits for the deadline nor buys another try.
  EXPECT_EQ(Paramiko("x", {"zero:" + Key("a"), "key:" + Key("a")}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(Eventually([&] { return Count(log, "failed: bad signature") == 1; }));
  // libssh cuts the name at its NUL, so the signature no longer matches.
  EXPECT_EQ(Paramiko("x\\0y", {"key:" + Key("a")}), std::vector<std::string>{"closed"});
  EXPECT_TRUE(Eventually([&] { return Count(log, "failed: bad signature") == 2; }));
  EXPECT_FALSE(log.Contains("within 20s"));
  EXPECT_FALSE(log.Contains("signed in"));
}

TEST_F(SshServer, KeysFileOthersCanWriteRefusesEveryKeyUntilMended) {
  copse::testing::LogCapture log;
  const auto file = dir_ / "authorized_keys";
  struct Step {
    const char* name;
    int dir_mode, file_mode;
    std::string at_fault;
  };
  const Step steps[] = {
      {"file writable by all", 0700, 0666, file.string()},
      {"file writable by its group", 0700, 0620, file.string()},
      {"folder writable by all", 0777, 0600, dir_.string()},
      {"mended without a restart", 0755, 0644, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ::chmod(dir_.c_str(), static_cast<mode_t>(s.dir_mode));
    ::chmod(file.c_str(), static_cast<mode_t>(s.file_mode));
    auto r = Run("echo in");
    EXPECT_EQ(r.status, s.at_fault.empty() ? 0 : 255) << r.err;
    if (!s.at_fault.empty()) {
      EXPECT_TRUE(log.Contains("ssh: authorized keys: " + s.at_fault + " is writable by other users\n"));
    }
  }
}

TEST_F(SshServer, WindowChangeThatWantsAReplyGetsSuccess) {
  EXPECT_EQ(Paramiko("x", {"key:" + Key("a"), "window-change"}), (std::vector<std::string>{"success", "success"}));
}

TEST_F(SshServer, ForwardingAndOtherRequestsAreRefused) {
  auto direct = Run("true", "", "a", " -W 127.0.0.1:1");
  EXPECT_EQ(direct.status, 255);
  EXPECT_NE(direct.err.find("forwarding failed"), std::string::npos) << direct.err;
  auto remote = Run("echo hi", "", "a", " -o ExitOnForwardFailure=yes -R 0:127.0.0.1:1");
  EXPECT_EQ(remote.status, 255);
  EXPECT_NE(remote.err.find("remote port forwarding failed"), std::string::npos) << remote.err;
  auto sftp = RunShell(Ssh() + " -s x@127.0.0.1 sftp", dir_);
  EXPECT_NE(sftp.status, 0);
  // Keep-alives are answered (by libssh itself), which is all a client needs.
  auto alive = Run("sleep 3; echo done", "", "a", " -o ServerAliveInterval=1 -o ServerAliveCountMax=2");
  EXPECT_EQ(alive.status, 0) << alive.err;
  EXPECT_EQ(alive.out, "done\n");
}

// ssh on a terminal of the test's own, so it reports a window size and
// sends a window change when that terminal is resized.
class Terminal {
 public:
  Terminal(const std::string& cmd, winsize size) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    char name[128];
    ::ptsname_r(master_, name, sizeof name);
    ::ioctl(master_, TIOCSWINSZ, &size);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = {"/bin/sh", "-c", "exec " + cmd};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Terminal() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(master_);
  }
  // Reads until the screen's text matches, within a generous limit.
  bool WaitFor(const std::regex& re, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(screen_, re)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return std::regex_search(screen_, re);
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Type(const std::string& s) { (void)::write(master_, s.data(), s.size()); }
  void Resize(winsize size) { ::ioctl(master_, TIOCSWINSZ, &size); }
  int Wait() {
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  const std::string& Screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
};

TEST_F(SshServer, TerminalSessionSeesItsSizeAndItsChanges) {
  ::setenv("TERM", "xterm-256color", 1);
  Terminal t(Ssh() + " -t x@127.0.0.1 'tty; echo TERM=$TERM; stty size; while read l; do stty size; done; exit 4'",
             winsize{30, 100, 0, 0});
  ASSERT_TRUE(t.WaitFor(std::regex("/dev/pts/[0-9]+[\\s\\S]*TERM=xterm-256color[\\s\\S]*30 100"))) << t.Screen();
  t.Resize(winsize{40, 120, 0, 0});
  // Lines until the program reports the new size: the change is sent when
  // ssh notices its terminal's signal.
  auto end = std::chrono::steady_clock::now() + 30s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < end) {
    t.Type("\n");
    seen = t.WaitFor(std::regex("40 120"), 2s);
  }
  ASSERT_TRUE(seen) << t.Screen();
  t.Type("\x04");  // ^D: read meets EOF, the shell exits with 4
  EXPECT_EQ(t.Wait(), 4) << t.Screen();
}

TEST_F(SshServer, SlotsAreTriedNotWaitedOnAndSilentClientsDropped) {
  copse::testing::LogCapture log;
  std::vector<int> held;
  for (int i = 0; i < kConnectionSlots; i++) {
    held.push_back(Dial());
    EXPECT_EQ(FirstBytes(held.back()).rfind("SSH-2.0-", 0), 0u) << "connection " << i;
  }
  const auto since = std::chrono::steady_clock::now();
  int extra = Dial();
  EXPECT_EQ(FirstBytes(extra), "") << "the 17th connection got a greeting";
  ::close(extra);

  // Sixteen connections hold sixteen blocking-pool threads; other blocking
  // calls still run at once.
  auto other = asio::co_spawn(rt_.io(), copse::RunBlocking([] { return 42; }), asio::use_future);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 42);

  // A slot given back serves the next connection.
  ::close(held.back());
  held.pop_back();
  bool greeted = Eventually([&] {
    int fd = Dial();
    bool ok = FirstBytes(fd, 2s).rfind("SSH-2.0-", 0) == 0;
    ::close(fd);
    return ok;
  });
  EXPECT_TRUE(greeted);

  // Clients that never sign in are dropped at the deadline.
  for (int fd : held) EXPECT_TRUE(ClosedWithin(fd, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, kHandshakeTimeout - 1s);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(log.Contains("failed: sign-in not finished within 20s"));
}

TEST_F(SshServer, ProgramsEndWithTheirConnectionAndWhenTheServerStops) {
  const std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")}};
  const std::vector<std::string> args = {"-c", "exec " + Ssh() + " x@127.0.0.1 'echo $$; exec sleep 300'"};
  auto program = [](tests::Proc& client) -> pid_t {
    if (!Eventually([&] { return client.Out().find('\n') != std::string::npos; }, 30s)) return -1;
    return static_cast<pid_t>(std::stol(client.Out()));
  };
  {
    tests::Proc client("/bin/sh", args, env, dir_.string());
    pid_t pid = program(client);
    ASSERT_GT(pid, 0) << client.Err();
    client.Signal(SIGKILL);
    client.Wait();
    EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, 30s)) << "the program outlived its connection";
  }
  tests::Proc client("/bin/sh", args, env, dir_.string());
  pid_t pid = program(client);
  ASSERT_GT(pid, 0) << client.Err();
  cancel_();
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
  auto r = served_.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(client.Wait(30s), 255) << "the signed-in client was not disconnected";
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived the server";
}

}  // namespace
}  // namespace sshd
