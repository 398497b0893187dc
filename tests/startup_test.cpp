// Black-box start-up tests of the tamarin binary: settings layers, usage,
// exit statuses and fatal messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "copse/testing/fake_http.hpp"
#include "copse/testing/proc.hpp"
#include "copse/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
const std::string kVersion = TAMARIN_VERSION;

class Startup : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    srv_.Get("/site/config", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        auth_.push_back(req.get_header_value("Authorization"));
        paths_.push_back(req.path);
      }
      std::this_thread::sleep_for(100ms);
      res.status = 204;
    });
    srv_.Post("/site/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      reports_.push_back(req.body);
      res.status = 200;
    });
  }
  void TearDown() override {
    srv_.Stop();
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Runs the binary to its end.
  std::unique_ptr<tests::Proc> Run(const std::vector<std::string>& args, const Env& env = {}) {
    auto p = std::make_unique<tests::Proc>(tests::BinPath("tamarin"), args, env, dir_.string());
    EXPECT_GE(p->Wait(), 0) << "did not end";
    return p;
  }

  struct Seen {
    int status;
    std::string auth, path, report, err;
  };
  // Runs the agent until it has polled and reported once, then interrupts it.
  Seen RunAgent(const std::vector<std::string>& args, const Env& env) {
    {
      std::lock_guard lk(mu_);
      auth_.clear();
      paths_.clear();
      reports_.clear();
    }
    tests::Proc p(tests::BinPath("tamarin"), args, env, dir_.string());
    const auto until = std::chrono::steady_clock::now() + 20s;
    Seen s{};
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (!auth_.empty() && !reports_.empty()) {
          s.auth = auth_[0];
          s.path = paths_[0];
          s.report = reports_[0];
          break;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(p.WaitErr("tamarin started; WireGuard public key ")) << p.Err();
    p.Signal(SIGINT);
    s.status = p.Wait();
    s.err = p.Err();
    return s;
  }

  copse::testing::FakeHttpServer srv_;
  std::mutex mu_;
  std::vector<std::string> auth_, paths_, reports_;
};

TEST_F(Startup, VersionWinsOverOtherSettings) {
  auto p = Run({"-kestrel", "x", "-version", "-token="});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Out(), "tamarin " + kVersion + "\n");
  EXPECT_EQ(p->Err(), "");
  // The flags are parsed first: an undeclared one still fails.
  EXPECT_EQ(Run({"-version", "-bogus"})->Wait(), 2);
}

struct UsageCase {
  std::vector<std::string> args;
  Env env;
  int status;
  std::string first_line;  // what standard error begins with
};

TEST_F(Startup, UsageAndStatus) {
  const UsageCase cases[] = {
      {{}, {}, 2, "Usage of tamarin:"},
      {{"-kestrel", "http://x"}, {}, 2, "Usage of tamarin:"},
      {{"-token", "t"}, {{"TAMARIN_KESTREL", ""}}, 2, "Usage of tamarin:"},
      {{"-h"}, {}, 0, "Usage of tamarin:"},
      {{"--help"}, {}, 0, "Usage of tamarin:"},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {{"-discover-rate", "fast"}, {}, 2, "invalid value \"fast\" for flag -discover-rate: parse error"},
      {{"-docker=yes"}, {}, 2, "invalid boolean value \"yes\" for -docker: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = Run(c.args, c.env);
    EXPECT_EQ(p->Wait(), c.status);
    const std::string err = p->Err();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("  -kestrel string\n    \tURL of kestrel"), std::string::npos);
    EXPECT_NE(err.find("  -version\n    \tprint the version and exit"), std::string::npos);
    EXPECT_EQ(err.find("starting"), std::string::npos);
    EXPECT_EQ(p->Out(), "");
  }
}

TEST_F(Startup, UsageShowsDefaultsButNeverTheToken) {
  auto p = Run({"-h"}, {{"TAMARIN_TOKEN", "supersecret-token"}, {"TAMARIN_KESTREL", "https://k.example"},
                        {"TAMARIN_DATA", ""}});
  const std::string err = p->Err();
  EXPECT_EQ(err.find("supersecret"), std::string::npos);
  EXPECT_NE(err.find("site token from the kestrel UI (default: set from environment)"), std::string::npos);
  EXPECT_NE(err.find("URL of kestrel (default \"https://k.example\")"), std::string::npos);
  EXPECT_NE(err.find("WireGuard key (default \"./tamarin-data\")"), std::string::npos);
  EXPECT_NE(err.find("(default \"127.0.0.1:2222\")"), std::string::npos);
  EXPECT_NE(err.find("  -status-listen string\n"), std::string::npos);
  EXPECT_NE(err.find("(no authentication: keep it on loopback; off by default)\n"), std::string::npos);
  // Flags appear in their declared order.
  EXPECT_LT(err.find("-kestrel"), err.find("-token"));
  EXPECT_LT(err.find("-ssh-keys"), err.find("-env"));
  EXPECT_LT(err.find("-auto-update"), err.find("-version"));
}

TEST_F(Startup, DiscoverRateFromTheEnvironmentOnlyWhenPositive) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "(default 50)"}, {"0", "(default 50)"}, {"-3", "(default 50)"},
      {"NaN", "(default 50)"}, {"", "(default 50)"},  {"2.5", "(default 2.5)"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto p = Run({"-h"}, {{"TAMARIN_DISCOVER_RATE", value}});
    const std::string err = p->Err();
    const auto at = err.find("discovery may make");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(err.substr(at + 19, want.size()), want);
  }
}

struct FatalCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> files;
  std::string message;  // the whole log line after the time prefix
  bool started;         // "starting" was logged first
};

TEST_F(Startup, FatalMessagesEndWithStatusOne) {
  const std::string ok = "-kestrel=http://127.0.0.1:1";
  const FatalCase cases[] = {
      {"public subnet", {ok, "-token=t", "-discover-subnets", "8.8.8.0/24"}, {},
       "-discover-subnets: subnet 8.8.8.0/24 is not a private range; only private networks are scanned", true},
      {"bare address", {ok, "-token=t", "-discover-subnets=10.0.0.0/24,10.0.0.5"}, {},
       "-discover-subnets: bad subnet \"10.0.0.5\": no '/'", true},
      {"too large", {ok, "-token=t", "-discover-subnets=10.0.0.0/8"}, {},
       "-discover-subnets: subnet 10.0.0.0/8 is too large (at most 1024 addresses, a /22 for IPv4)", true},
      {"ports with discovery off", {ok, "-token=t", "-discover-ports=22,0"}, {},
       "-discover-ports: bad port or range \"0\"", true},
      {"bad key", {ok, "-token=t", "-data=d"}, {{"d/wg.key", "x\n"}}, "invalid WireGuard private key", true},
      {"status port", {ok, "-token=t", "-status-listen=127.0.0.1:99999"}, {},
       "-status-listen: listen tcp 127.0.0.1:99999: invalid port \"99999\"", true},
      {"status host name", {ok, "-token=t", "-status-listen=example.com:9120"}, {},
       "-status-listen: listen tcp example.com:9120: host must be an IP address or localhost", true},
      {"status address from the settings file", {ok, "-token=t"}, {{".env", "TAMARIN_STATUS_LISTEN=127.0.0.1\n"}},
       "-status-listen: listen tcp: address 127.0.0.1: missing port in address", true},
      {"overlong settings line", {ok, "-token=t"},
       {{".env", "TAMARIN_DOCKER=1\nTAMARIN_X=" + std::string(2 << 20, 'x') + "\n"}},
       "read .env: line too long (more than 1048576 bytes)", false},
      {"other settings file", {"--env", "my.env"}, {{"my.env", std::string(2 << 20, 'y')}},
       "read my.env: line too long (more than 1048576 bytes)", false},
  };
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& [n, content] : c.files) WriteFile(n, content);
    auto p = Run(c.args);
    EXPECT_EQ(p->Wait(), 1);
    std::vector<std::string> msgs;
    std::istringstream in(p->Err());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      msgs.push_back(m[1]);
    }
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), c.message);
    EXPECT_EQ(msgs.front() == "tamarin " + kVersion + " starting", c.started);
  }
  // -version ends start-up before the SSH server is touched.
  EXPECT_EQ(Run({"-ssh", "-ssh-listen", "127.0.0.1:1", "-version"})->Wait(), 0);
  // A settings file that exists but cannot be read.
  std::filesystem::create_directories(dir_ / ".env");
  auto p = Run({"-kestrel=x", "-token=t"});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Err().find("read .env: Is a directory"), std::string::npos) << p->Err();
}

TEST_F(Startup, StatusAddressInUseIsFatal) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto p = Run({"-kestrel=http://127.0.0.1:1", "-token=t"}, {{"TAMARIN_STATUS_LISTEN", addr}});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Err().find("-status-listen: listen tcp " + addr + ": bind: address already in use\n"),
            std::string::npos)
      << p->Err();
  ::close(fd);
}

TEST_F(Startup, FlagBeatsEnvironmentBeatsSettingsFile) {
  WriteFile(".env", "TAMARIN_KESTREL=" + srv_.Url() + "///\nexport TAMARIN_TOKEN=\"from-file\" # the site token\n");
  WriteFile("other.env", "TAMARIN_KESTREL=" + srv_.Url() + "\nTAMARIN_TOKEN=from-other\n");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string auth;
  } cases[] = {
      {{}, {}, "Bearer from-file"},
      {{}, {{"TAMARIN_TOKEN", "from-env"}}, "Bearer from-env"},
      {{"-token", "from-flag"}, {{"TAMARIN_TOKEN", "from-env"}}, "Bearer from-flag"},
      {{"-env=other.env"}, {}, "Bearer from-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto s = RunAgent(c.args, c.env);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.auth, c.auth);
    EXPECT_EQ(s.path, "/site/config");  // trailing "/" of the URL removed
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tamarin-data" / "wg.key"));
}

TEST_F(Startup, EnvironmentAloneIsEnoughAndBooleansAreOneOnly) {
  const Env base = {{"TAMARIN_KESTREL", srv_.Url()}, {"TAMARIN_TOKEN", "t"}, {"TAMARIN_DATA", "keys"}};
  struct Case {
    std::string value;
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {"true", {}, false}, {"1 ", {}, false}, {"1", {}, true}, {"1", {"-auto-update=false"}, false}, {"", {"-auto-update"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + testing::PrintToString(c.args));
    Env env = base;
    env["TAMARIN_AUTO_UPDATE"] = c.value;
    auto s = RunAgent(c.args, env);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.report.find(R"("autoUpdate":true)") != std::string::npos, c.on) << s.report;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "keys" / "wg.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tamarin-data"));
}

TEST_F(Startup, InterruptWhileTheControlServerIsDownEndsWithStatusZero) {
  tests::Proc p(tests::BinPath("tamarin"), {"-kestrel", "http://127.0.0.1:1", "-token", "t"}, {}, dir_.string());
  ASSERT_TRUE(p.WaitErr("config: ")) << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Err().find("tamarin " + kVersion + " starting"), std::string::npos);
}

// A service manager's notify socket: READY=1 once start-up is done and the
// first poll is on its way, STOPPING=1 at the interrupt.
TEST_F(Startup, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const std::string path = (dir_ / "notify.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [&] {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
  };

  tests::Proc p(tests::BinPath("tamarin"), {"-kestrel", srv_.Url(), "-token", "t"}, {{"NOTIFY_SOCKET", path}},
                dir_.string());
  EXPECT_EQ(next(), "READY=1");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tamarin-data" / "wg.key"));
  EXPECT_TRUE(p.WaitErr("tamarin started; WireGuard public key ")) << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  ::close(fd);
}

}  // namespace
