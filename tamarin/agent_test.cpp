#include "tamarin/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "copse/base/log.hpp"
#include "copse/base/runtime.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/testing/eventually.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/fake_time.hpp"
#include "copse/testing/log_capture.hpp"
#include "copse/testing/temp_dir.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"
#include "discover/testing/test_responder.hpp"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using copse::testing::LogCapture;
using copse::Context;

// Everything the fake control server saw, under one lock.
struct Seen {
  std::mutex mu;
  std::vector<int64_t> polls;
  std::vector<std::chrono::steady_clock::time_point> poll_times;
  std::vector<std::string> auth;
  std::vector<std::string> reports;
  size_t Polls() {
    std::lock_guard lk(mu);
    return polls.size();
  }
  size_t Reports() {
    std::lock_guard lk(mu);
    return reports.size();
  }
};

class AgentTest : public copse::testing::TempDirTest {
 protected:
  void SetUp() override {
    srv_.Post("/site/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(seen_.mu);
      seen_.reports.push_back(req.body);
      res.status = 200;
    });
  }
  void TearDown() override {
    unsetenv("DOCKER_HOST");
    Stop();
    srv_.Stop();
  }

  // Answers polls with fn(v); records them first.
  void OnPoll(std::function<void(int64_t v, httplib::Response&)> fn) {
    srv_.Get("/site/config", [this, fn](const httplib::Request& req, httplib::Response& res) {
      const int64_t v = std::stoll(req.get_param_value("v"));
      {
        std::lock_guard lk(seen_.mu);
        seen_.polls.push_back(v);
        seen_.poll_times.push_back(std::chrono::steady_clock::now());
        seen_.auth.push_back(req.get_header_value("Authorization"));
      }
      fn(v, res);
    });
  }

  Config MakeConfig() {
    Config c;
    c.Kestrel = srv_.Url();
    c.Token = "tok";
    c.DataDir = (dir_ / "data").string();
    c.Version = "v0.1.7";
    return c;
  }

  std::shared_ptr<Tamarin> Make(Config c, Timers t = SlowTimers()) {
    auto a = Tamarin::New(std::move(c), rt_.executor());
    EXPECT_TRUE(a) << a.error().message();
    (*a)->SetTimers(t);
    return *a;
  }

  // Timers that never fire during a test, so only the trigger under test sends.
  static Timers SlowTimers() {
    Timers t;
    t.refresh = t.report = t.check = std::chrono::hours(1);
    return t;
  }

  void Start(std::shared_ptr<Tamarin> a) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = asio::co_spawn(rt_.executor(), a->Run(ctx), asio::use_future);
  }
  // Ends the run context; true when Run returned within the limit.
  bool Stop(std::chrono::seconds limit = 20s) {
    if (!cancel_) return true;
    cancel_();
    cancel_ = nullptr;
    return run_.wait_for(limit) == std::future_status::ready;
  }

  static void Hold(httplib::Response& res, std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    res.status = 204;
  }

  copse::Runtime rt_{2};
  copse::testing::FakeHttpServer srv_;
  Seen seen_;
  copse::CancelFunc cancel_;
  std::future<copse::Result<void>> run_;
};

TEST_F(AgentTest, PollsWithTheLastAppliedVersion) {
  OnPoll([](int64_t v, httplib::Response& res) {
    if (v == 0) {
      res.set_content(R"({"version":7,"tunnelIp":""})", "application/json");
      res.status = 200;
      return;
    }
    Hold(res, 20ms);
  });
  auto a = Make(MakeConfig());
  Start(a);
  ASSERT_TRUE(Eventually([&] { return seen_.Polls() >= 3; }));
  ASSERT_TRUE(Stop());
  std::lock_guard lk(seen_.mu);
  EXPECT_EQ(seen_.polls[0], 0);
  EXPECT_EQ(seen_.polls[1], 7);  // applied, though it carried no tunnel address
  EXPECT_EQ(seen_.polls[2], 7);  // a 204 changes nothing
  EXPECT_EQ(seen_.auth[0], "Bearer tok");
  EXPECT_EQ(a->Version(), 7);
}

struct PollCase {
  std::string name;
  int status;
  std::string body;
  std::string error;  // empty: success
  int64_t version;    // of the record, when one is given
};

TEST_F(AgentTest, FetchConfigOutcomes) {
  const std::string html = "\n  <html>" + std::string(2000, 'h') + "</html>";
  const PollCase cases[] = {
      {"no newer", 204, "", "", -1},
      {"config", 200, R"({"VERSION": 3, "edges": null, "extra": 1} trailing)", "", 3},
      {"string version", 200, R"({"version": "7"})", "json: cannot read string into field \"version\" of type integer", 0},
      {"not json", 200, "<html>", "json:", 0},
      {"empty 200", 200, "", "json:", 0},
      {"server error", 500, html, "kestrel said 500: " + html.substr(3, 509), 0},
      {"empty 401", 401, "", "kestrel said 401: ", 0},
      {"over the bound", 200, R"({"siteId":")" + std::string(kMaxConfigBody, 's') + R"("})", "larger", 0},
      // Once a crash: the parsed tree was copied recursively.
      {"deep nesting", 200, R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"version":1})",
       "json: nesting deeper than 512 levels", 0},
  };
  const PollCase* current = nullptr;
  std::mutex mu;
  OnPoll([&](int64_t, httplib::Response& res) {
    std::lock_guard lk(mu);
    res.status = current->status;
    if (!current->body.empty()) res.set_content(current->body, "text/html");
  });
  auto a = Make(MakeConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      current = &c;
    }
    auto r = rt_.BlockOn(a->fetchConfig(Context::Background()));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      if (c.name == "server error" || c.name == "empty 401" || c.name == "string version" ||
          c.name == "deep nesting") {
        EXPECT_EQ(r.error().message(), c.error);
      } else {
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.version < 0) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->Version, c.version);
      EXPECT_TRUE((*r)->Edges.empty());
    }
  }
}

// The poll and the report go to the control server and nowhere else: a
// redirect is an error answer for the poll and ignored for the report, and
// the host it names never hears from the agent.
TEST_F(AgentTest, RedirectsAreNeverFollowed) {
  copse::testing::FakeHttpServer other;
  std::atomic<int> reached{0};
  other.Get("/site/config", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content(R"({"version":9,"tunnelIp":"10.9.9.9"})", "application/json");
  });
  other.Post("/site/report", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.status = 200;
  });
  std::atomic<int> code{302};
  OnPoll([&](int64_t, httplib::Response& res) { res.set_redirect(other.Url() + "/site/config", code); });
  srv_.Post("/site/report", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.Url() + "/site/report", code);
  });
  auto a = Make(MakeConfig());
  for (int c : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(c);
    code = c;
    auto r = rt_.BlockOn(a->fetchConfig(Context::Background()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("kestrel said " + std::to_string(c) + ": ", 0), 0u) << r.error().message();
    rt_.BlockOn(a->report());
  }
  EXPECT_EQ(reached.load(), 0);
  EXPECT_EQ(a->Version(), 0);
}

// A server that answers every poll at once is polled at most once a second
// (on the agent's clock); one that holds its polls is polled again at once.
TEST_F(AgentTest, PollsStartAtLeastASecondApart) {
  copse::testing::FakeTime time;
  std::atomic<bool> held{false};
  OnPoll([&](int64_t v, httplib::Response& res) {
    if (held) time.Advance(30s);  // a real long poll: the time passes while it is held
    if (v == 0) {
      res.set_content(R"({"version":1,"tunnelIp":""})", "application/json");
      return;
    }
    res.status = 204;
  });
  Timers t = SlowTimers();
  t.clock = time.Clock();
  auto a = Make(MakeConfig(), t);
  Start(a);
  // Asleep: the report loop, the refresh loop and the poll loop's gap.
  ASSERT_TRUE(time.WaitIdle(3));
  EXPECT_EQ(seen_.Polls(), 1u);
  time.Advance(999ms);
  ASSERT_TRUE(time.WaitIdle(3));
  EXPECT_EQ(seen_.Polls(), 1u) << "polled again within the second";
  time.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return seen_.Polls() == 2; }));
  ASSERT_TRUE(time.WaitIdle(3));
  EXPECT_EQ(seen_.Polls(), 2u);

  held = true;
  time.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return seen_.Polls() >= 5; })) << "held polls were spaced out";
  EXPECT_TRUE(Stop());
}

// A control server that sends the status and headers but holds the body: an
// error answer is logged from its first 512 bytes at once, and a report is
// done once the headers are in, long before the 40-second limit.
TEST_F(AgentTest, HeldBodiesHoldUpNeitherPollNorReport) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  copse::testing::FakeHttpServer held;  // after what its handlers use, so it stops first
  auto provider = [&](std::string first) {
    return [&, first](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return release; });
      return false;
    };
  };
  held.Get("/site/config", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(600000, "text/html", provider(" \n" + std::string(598, 'x')));
  });
  std::atomic<int> reports{0};
  held.Post("/site/report", [&](const httplib::Request&, httplib::Response& res) {
    reports++;
    res.status = 200;
    res.set_content_provider(4096, "text/plain", provider(""));
  });
  Config c = MakeConfig();
  c.Kestrel = held.Url();
  auto a = Make(c);
  auto poll = asio::co_spawn(rt_.executor(), a->fetchConfig(Context::Background()), asio::use_future);
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  auto r = poll.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kestrel said 500: " + std::string(510, 'x'));
  for (int i = 0; i < 2; i++) {
    auto sent = asio::co_spawn(rt_.executor(), a->report(), asio::use_future);
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "report " << i;
  }
  EXPECT_EQ(reports.load(), 2);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  held.Stop();
}

TEST_F(AgentTest, MalformedURLFailsEachPollWithoutCrashing) {
  LogCapture log;
  Config c = MakeConfig();
  c.Kestrel = "ht!tp://bad url";
  auto a = Make(c);
  auto r = rt_.BlockOn(a->fetchConfig(Context::Background()));
  ASSERT_FALSE(r);
  Timers t = SlowTimers();
  t.retry = 50ms;
  a->SetTimers(t);
  Start(a);
  ASSERT_TRUE(Eventually([&] { return log.Count("config: ") >= 2; }));
  EXPECT_TRUE(Stop());
}

TEST_F(AgentTest, RetriesThreeSecondsAfterAFailedPoll) {
  LogCapture log;
  std::atomic<int> n{0};
  OnPoll([&](int64_t, httplib::Response& res) {
    if (n++ == 0) {
      res.status = 500;
      res.set_content("boom\n", "text/plain");
      return;
    }
    Hold(res, 20ms);
  });
  copse::testing::FakeTime time;
  Timers t = SlowTimers();
  t.retry = Timers{}.retry;
  t.clock = time.Clock();
  auto a = Make(MakeConfig(), t);
  Start(a);
  // Asleep: the report loop, the refresh loop and the retry wait.
  ASSERT_TRUE(time.WaitIdle(3));
  EXPECT_EQ(seen_.Polls(), 1u);
  EXPECT_EQ(log.Count("config: kestrel said 500: boom"), 1u);
  time.Advance(2999ms);
  ASSERT_TRUE(time.WaitIdle(3));
  EXPECT_EQ(seen_.Polls(), 1u) << "polled again before the 3 seconds were up";
  time.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return seen_.Polls() >= 2; }));
  EXPECT_TRUE(Stop());
}

TEST_F(AgentTest, InterruptEndsTheRetryWaitAndTheLongPoll) {
  std::atomic<bool> fail{true};
  std::atomic<bool> release{false};
  OnPoll([&](int64_t, httplib::Response& res) {
    if (fail) {
      res.status = 503;
      return;
    }
    // Hold the poll far longer than the test waits.
    for (int i = 0; i < 6000 && !release; i++) std::this_thread::sleep_for(10ms);
    res.status = 204;
  });
  Timers t = SlowTimers();
  t.retry = std::chrono::hours(1);
  {
    auto a = Make(MakeConfig(), t);
    Start(a);
    ASSERT_TRUE(Eventually([&] { return seen_.Polls() >= 1; }));
    std::this_thread::sleep_for(50ms);  // let it reach the wait
    EXPECT_TRUE(Stop());
    EXPECT_EQ(seen_.Polls(), 1u);
  }
  fail = false;
  LogCapture log;
  auto a = Make(MakeConfig(), t);
  Start(a);
  ASSERT_TRUE(Eventually([&] { return seen_.Polls() >= 2; }));
  EXPECT_TRUE(Stop());  // the poll in flight is cancelled, not waited for
  release = true;
  EXPECT_EQ(log.Count("config: "), 0u) << "a poll cancelled by the stop is no failure";
}

TEST_F(AgentTest, ReportShapes) {
  OnPoll([](int64_t, httplib::Response& res) { Hold(res, 20ms); });
  // A Docker Engine on a Unix socket with one container.
  const std::string engine_path = (std::filesystem::temp_directory_path() /
                                   ("tamarin_agent_test." + std::to_string(::getpid()) + ".docker.sock")).string();
  copse::testing::FakeHttpServer engine(copse::testing::FakeHttpServer::UnixSocket{engine_path});
  engine.Get("/containers/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"nginx","State":"running"}])",
                    "application/json");
  });
  struct Case {
    const char* name;
    bool docker;
    std::string docker_host;
    std::string containers;
  };
  const Case cases[] = {
      {"docker off", false, "unix://" + engine_path, "null"},
      {"docker on, no engine", true, "unix://" + (dir_ / "none.sock").string(), "null"},
      {"docker on, engine answers", true, "unix://" + engine_path,
       R"([{"id":"0123456789ab","name":"web","image":"nginx","state":"running","ports":[],"networks":{}}])"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("DOCKER_HOST", c.docker_host.c_str(), 1);
    Config cfg = MakeConfig();
    cfg.Docker = c.docker;
    cfg.AutoUpdate = c.docker;
    auto a = Make(cfg);
    const size_t before = seen_.Reports();
    Start(a);
    ASSERT_TRUE(Eventually([&] { return seen_.Reports() > before; }));
    ASSERT_TRUE(Stop());
    std::string body;
    {
      std::lock_guard lk(seen_.mu);
      body = seen_.reports[before];
    }
    std::string want = R"({"publicKey":")" + a->PublicKey() + R"(","mailEgress":{},"connected":[],"containers":)" +
                       c.containers + R"(,"version":"v0.1.7")";
    want += c.docker ? R"(,"autoUpdate":true})" : "}";
    EXPECT_EQ(body, want);
  }
  // A failed listing is not logged.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("docker"), std::string::npos) << l;
}

TEST_F(AgentTest, EveryAppliedConfigurationSendsAReport) {
  std::atomic<int64_t> version{1};
  OnPoll([&](int64_t v, httplib::Response& res) {
    if (v < version) {
      res.status = 200;
      res.set_content(fmt::format(R"({{"version":{}}})", version.load()), "application/json");
      return;
    }
    Hold(res, 20ms);
  });
  auto a = Make(MakeConfig());
  Start(a);
  // One at the start of the run, one for the configuration.
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 2; }));
  version = 2;
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 3; }));
  EXPECT_TRUE(Stop());
}

TEST_F(AgentTest, KeyFile) {
  const auto path = dir_ / "a" / "b" / "wg.key";
  auto k = Tamarin::loadOrCreateKey(path.string());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(copse::wg::PublicKey(*k));
  {
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, *k + "\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);  // no temp left

  // Kept as it is, white space around it ignored.
  std::ofstream(path) << "\n\n  " << *k << " \n\n";
  EXPECT_EQ(*Tamarin::loadOrCreateKey(path.string()), *k);
  // White space only: replaced by a new key.
  std::ofstream(path) << " \n\t\n";
  auto fresh = Tamarin::loadOrCreateKey(path.string());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *k);
  // Not a key: the agent cannot be made, and the file stays.
  Config c = MakeConfig();
  c.DataDir = path.parent_path().string();
  std::ofstream(path) << "x\n";
  auto a = Tamarin::New(c, rt_.executor());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "invalid WireGuard private key");
  // A folder that cannot be made.
  std::ofstream(dir_ / "file") << "";
  EXPECT_FALSE(Tamarin::loadOrCreateKey((dir_ / "file" / "wg.key").string()));
}

// A key others can read and a folder others can write are used as they are,
// with one word each at start-up.
TEST_F(AgentTest, OpenKeyAndFolderModesAreLoggedOnce) {
  Config c = MakeConfig();
  struct Case {
    mode_t key, folder;
    bool key_line, folder_line;
  };
  for (const Case& m : {Case{0600, 0700, false, false}, Case{0640, 0750, true, false}, Case{0666, 0777, true, true},
                        Case{0600, 0720, false, true}}) {
    SCOPED_TRACE(testing::Message() << std::oct << m.key << " " << m.folder);
    std::filesystem::remove_all(c.DataDir);
    ASSERT_TRUE(Tamarin::loadOrCreateKey(c.DataDir + "/wg.key"));
    ::chmod((c.DataDir + "/wg.key").c_str(), m.key);
    ::chmod(c.DataDir.c_str(), m.folder);
    LogCapture log;
    auto a = Tamarin::New(c, rt_.executor());
    ASSERT_TRUE(a) << a.error().message();
    const std::string key = c.DataDir + "/wg.key";
    EXPECT_EQ(log.Count("wg.key: " + key + " is accessible by other users; run chmod 600 " + key), m.key_line ? 1u : 0u);
    EXPECT_EQ(log.Count("data folder " + c.DataDir + " is writable by other users"), m.folder_line ? 1u : 0u);
  }
}

TEST_F(AgentTest, DiscoverySettingsAreChecked) {
  Config c = MakeConfig();
  c.Discover.Subnets = {*discover::ParsePrefix("8.8.8.0/24")};
  auto a = Tamarin::New(c, rt_.executor());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "subnet 8.8.8.0/24 is not a private range; only private networks are scanned");
}

TEST_F(AgentTest, ReportsCarryTheLastSweepOnceOneHasEnded) {
  LogCapture logs;
  discover::testing::Responder sshd("127.0.0.1", 0, discover::testing::Responder::Banner("SSH-2.0-fake\r\n"));
  OnPoll([](int64_t, httplib::Response& res) { Hold(res, 50ms); });
  // The first sweep waits until the test has seen a report without it.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  Config c = MakeConfig();
  c.Discover.Local = true;
  c.Discover.Rate = 1000;
  const uint16_t port = sshd.Port();
  c.Discover.listening = [released, port]() -> copse::Result<std::vector<discover::Listener>> {
    released.wait();
    return std::vector<discover::Listener>{{asio::ip::make_address("0.0.0.0"), port}};
  };
  Timers t = SlowTimers();
  t.report = 100ms;
  auto a = Make(c, t);
  Start(a);
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 1; }));
  {
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(nlohmann::json::parse(seen_.reports[0]).count("discovered"), 0u) << seen_.reports[0];
  }
  go.set_value();
  ASSERT_TRUE(Eventually([&] { return logs.Count("discovery: 1 service(s) found") == 1; }));
  const nlohmann::json want = nlohmann::json::parse(fmt::format(
      R"([{{"host":"127.0.0.1","port":{},"proto":"tcp","service":"ssh","detail":"SSH-2.0-fake","source":"local"}}])",
      port));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(seen_.mu);
    return nlohmann::json::parse(seen_.reports.back()).value("discovered", nlohmann::json()) == want;
  })) << seen_.reports.back();
  EXPECT_TRUE(Stop());
}

// A device whose handshake times the test sets.
struct FakeHandshakes {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> ages;  // public key, seconds ago (or 0: never)
  std::shared_ptr<copse::wg::Device> Device(asio::any_io_executor ex) {
    copse::wg::DeviceOps ops;
    ops.set = [](std::string) { return copse::Result<void>{}; };
    ops.get = [this]() -> copse::Result<std::string> {
      std::lock_guard lk(mu);
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
      std::string text;
      for (const auto& [key, age] : ages) {
        text += "public_key=" + *copse::wg::toHex(key) + "\n";
        text += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec=0\n", age == 0 ? 0 : now - age);
      }
      return text;
    };
    return copse::wg::Device::NewWithOps(ex, asio::ip::make_address("100.96.0.2"), ops);
  }
  void Set(std::vector<std::pair<std::string, int64_t>> a) {
    std::lock_guard lk(mu);
    ages = std::move(a);
  }
};

std::string EdgesJson(const std::vector<std::pair<std::string, std::string>>& edges) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [id, key] : edges) arr.push_back({{"id", id}, {"publicKey", key}, {"ip", "100.96.0.1"}});
  return arr.dump();
}

TEST_F(AgentTest, ConnectedEdges) {
  const std::string k1 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  const std::string k2 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  const std::string k3 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  FakeHandshakes hs;
  auto a = Make(MakeConfig());
  EXPECT_TRUE(a->connected().empty());  // no device
  a->SetTunnelForTest(hs.Device(rt_.executor()), "100.96.0.2");
  auto cfg = copse::json::Decode<copse::model::SiteConfig>(
      R"({"version":1,"tunnelIp":"100.96.0.2","edges":)" +
      EdgesJson({{"zed", k1}, {"alpha", k1}, {"old", k2}, {"never", k3}, {"nokey", ""}}) + "}");
  ASSERT_TRUE(cfg);
  rt_.BlockOn(a->apply(*cfg));
  hs.Set({{k1, 179}, {k2, 180}, {k3, 0}});
  EXPECT_EQ(a->connected(), (std::vector<std::string>{"alpha", "zed"}));
  hs.Set({{k2, 5}});
  EXPECT_EQ(a->connected(), (std::vector<std::string>{"old"}));
}

TEST_F(AgentTest, MailRelaysFollowTheConfigurationAndCloseWithTheRun) {
  const uint16_t port = [] {
    auto l = copse::ListenTCP("127.0.0.1:0");
    const uint16_t p = (*l)->Addr().port;
    (*l)->Close();
    return p;
  }();
  const std::string cfg = fmt::format(
      R"({{"version":1,"edges":[{{"id":"e1","ip":"10.90.0.1"}},{{"id":"e1","ip":"10.90.0.9"}}],)"
      R"("mailEgress":[{{"id":"m1","edgeId":"e1","listen":"127.0.0.1:{}"}},{{"id":"m2","edgeId":"e1","listen":"bad"}}]}})",
      port);
  OnPoll([&](int64_t v, httplib::Response& res) {
    if (v == 0) {
      res.set_content(cfg, "application/json");
      return;
    }
    Hold(res, 20ms);
  });
  auto a = Make(MakeConfig());
  Start(a);
  ASSERT_TRUE(Eventually([&] { return a->mailStatus().size() == 2; }));
  EXPECT_EQ(a->mailStatus().at("m1"), "");
  EXPECT_NE(a->mailStatus().at("m2"), "");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(seen_.mu);
    return !seen_.reports.empty() && seen_.reports.back().find(R"("mailEgress":{"m1":"","m2":")") != std::string::npos;
  }));
  // Sessions find the last edge with the relay's id, and no tunnel while it is down.
  auto route = a->EdgeRoute("e1");
  EXPECT_EQ(route.tunnel, nullptr);
  EXPECT_EQ(route.ip, "10.90.0.9");
  EXPECT_EQ(a->EdgeRoute("e2").ip, "");
  FakeHandshakes hs;
  a->SetTunnelForTest(hs.Device(rt_.executor()), "10.90.0.2");
  EXPECT_NE(a->EdgeRoute("e1").tunnel, nullptr);

  auto relay = rt_.BlockOn(copse::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port), 5s));
  ASSERT_TRUE(relay) << relay.error().message();
  (*relay)->Close();
  ASSERT_TRUE(Stop());
  auto after = rt_.BlockOn(copse::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port), 5s));
  EXPECT_FALSE(after);
}

TEST_F(AgentTest, ChangeCheckReportsOnlyWhenTheConnectedListChanges) {
  OnPoll([](int64_t, httplib::Response& res) { Hold(res, 20ms); });
  const std::string k1 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  FakeHandshakes hs;
  hs.Set({{k1, 1}});  // already connected at start: the first check reports
  Timers t = SlowTimers();
  t.check = 30ms;
  auto a = Make(MakeConfig(), t);
  a->SetTunnelForTest(hs.Device(rt_.executor()), "");
  auto cfg = copse::json::Decode<copse::model::SiteConfig>(R"({"edges":)" + EdgesJson({{"e1", k1}}) + "}");
  ASSERT_TRUE(cfg);
  rt_.BlockOn(a->apply(*cfg));  // also sends one report, before the run
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 1; }));
  Start(a);
  // The report at the start, then the change check's.
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 3; }));
  auto last = [&] {
    std::lock_guard lk(seen_.mu);
    return seen_.reports.back();
  };
  EXPECT_NE(last().find(R"("connected":["e1"])"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // ten checks with nothing changed
  EXPECT_EQ(seen_.Reports(), 3u);
  hs.Set({{k1, 200}});  // dropped out
  ASSERT_TRUE(Eventually([&] { return seen_.Reports() >= 4; }));
  EXPECT_NE(last().find(R"("connected":[])"), std::string::npos);
  EXPECT_TRUE(Stop());
}

// Every name resolves to one documentation address; counts the lookups.
asio::awaitable<copse::Result<std::vector<asio::ip::address>>> CountedLookup(std::atomic<int>* n) {
  (*n)++;
  co_return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.7")};
}

TEST_F(AgentTest, PeersAreTheEdgesWithKeyAndAddressRefreshedEveryPeriod) {
  OnPoll([](int64_t, httplib::Response& res) { Hold(res, 20ms); });
  const std::string k1 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  const std::string k2 = *copse::wg::PublicKey(*copse::wg::GenerateKey());
  std::mutex mu;
  std::vector<std::string> sets;
  std::atomic<int> lookups{0};
  copse::wg::DeviceOps ops;
  ops.set = [&](std::string text) {
    std::lock_guard lk(mu);
    sets.push_back(std::move(text));
    return copse::Result<void>{};
  };
  ops.get = [] { return copse::Result<std::string>(std::string()); };
  ops.lookup = [&lookups](std::string) { return CountedLookup(&lookups); };
  Timers t = SlowTimers();
  t.refresh = 30ms;
  auto a = Make(MakeConfig(), t);
  a->SetTunnelForTest(copse::wg::Device::NewWithOps(rt_.executor(), asio::ip::make_address("100.96.0.2"), ops), "");
  auto cfg = copse::json::Decode<copse::model::SiteConfig>(
      R"({"edges":[{"id":"a","publicKey":")" + k1 + R"(","ip":"100.96.0.1","endpoint":"edge.example:51820"},)"
      R"({"id":"b","publicKey":")" + k2 + R"("},{"id":"c","ip":"100.96.0.3"}]})");
  ASSERT_TRUE(cfg);
  rt_.BlockOn(a->apply(*cfg));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], "public_key=" + *copse::wg::toHex(k1) +
                           "\nreplace_allowed_ips=true\nallowed_ip=100.96.0.1/32\nendpoint=192.0.2.7:51820\n"
                           "persistent_keepalive_interval=25\n");
  }
  const int before = lookups;
  Start(a);
  // Each refresh looks the endpoint up again; nothing changed, so nothing is set.
  ASSERT_TRUE(Eventually([&] { return lookups >= before + 3; }));
  EXPECT_TRUE(Stop());
  std::lock_guard lk(mu);
  EXPECT_EQ(sets.size(), 1u);
}

// On fake time with the system's timers: a report at once, then one every
// 20 s; ticks that come while a report is under way are dropped, not queued
// (one pending tick is kept), and the ticker stays on its 20-second grid.
TEST_F(AgentTest, RoutineReportTicks) {
  copse::testing::FakeTime time;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<copse::Time> sent;  // fake time of each report's arrival
  bool hold_reports = false;
  copse::testing::FakeHttpServer srv;  // after what its handlers use, so it stops first
  srv.Get("/site/config", [](const httplib::Request&, httplib::Response& res) { Hold(res, 20ms); });
  srv.Post("/site/report", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    sent.push_back(time.Now());
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return !hold_reports; });
    res.status = 200;
  });
  auto reports = [&] {
    std::lock_guard lk(mu);
    return sent;
  };
  Timers t;
  t.clock = time.Clock();
  Config c = MakeConfig();
  c.Kestrel = srv.Url();
  auto a = Make(c, t);
  const copse::Time t0 = time.Now();
  Start(a);
  // Asleep: the report loop and the refresh loop.
  auto idle = [&] { return time.WaitIdle(2); };
  ASSERT_TRUE(Eventually([&] { return reports().size() == 1; }));
  ASSERT_TRUE(idle());
  for (auto step : {3s, 3s, 3s, 3s, 3s, 3s, 1s}) {  // to 19 s, through six change checks
    time.Advance(step);
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(reports().size(), 1u) << "the change check reports nothing with no tunnel";
  time.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return reports().size() == 2; }));

  // The report at 40 s is held while 100 s pass.
  {
    std::lock_guard lk(mu);
    hold_reports = true;
  }
  time.Advance(20s);
  ASSERT_TRUE(Eventually([&] { return reports().size() == 3; }));
  for (int i = 0; i < 10; i++) time.Advance(10s);
  {
    std::lock_guard lk(mu);
    hold_reports = false;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return reports().size() == 4; }));  // the one pending tick, at once
  ASSERT_TRUE(idle());
  time.Advance(19s);
  ASSERT_TRUE(idle());
  EXPECT_EQ(reports().size(), 4u) << "dropped ticks were queued";
  time.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return reports().size() == 5; }));
  EXPECT_TRUE(Stop());
  std::vector<copse::Duration> at;
  for (auto r : reports()) at.push_back(r - t0);
  EXPECT_EQ(at, (std::vector<copse::Duration>{0s, 20s, 40s, 140s, 160s}));
  srv.Stop();
}

}  // namespace
}  // namespace tamarin
