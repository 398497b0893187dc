// List against a fake engine (cpp-httplib on a Unix socket and on TCP), for
// what a real engine will not produce on demand.
#include "copse/docker/docker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "copse/base/runtime.hpp"
#include "copse/testing/fake_http.hpp"
#include "copse/testing/refused_port.hpp"

namespace copse::docker {
namespace {

using namespace std::chrono_literals;
using copse::testing::FakeHttpServer;

const char kTwoContainers[] = R"([
  {"Id":"9f1c0e3a7b2d4c5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6","Names":["/web","/alias"],
   "Image":"nginx:1.25","State":"running",
   "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
            {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],
   "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"}}}},
  {"Id":"0123456789","Names":["/db"],"Image":"postgres","State":"running","Ports":[],
   "NetworkSettings":{"Networks":{}}}
])";

std::string SocketPath() {
  static std::atomic<int> seq{0};
  return ::testing::TempDir() + "tamarin-docker-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".sock";
}

class ListTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("DOCKER_HOST"); }
  Result<std::vector<model::Container>> ListAt(const std::string& docker_host, Context ctx = Context::Background()) {
    setenv("DOCKER_HOST", docker_host.c_str(), 1);
    return rt_.BlockOn(List(ctx));
  }
  Runtime rt_{2};
};

// What the engine saw of each request.
struct Seen {
  std::mutex mu;
  std::vector<std::string> requests;  // "METHOD target host"
  std::set<int> peer_ports;           // TCP only: one per connection
  void Add(const httplib::Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r.method + " " + r.target + " " + r.get_header_value("Host"));
    peer_ports.insert(r.remote_port);
  }
};

TEST_F(ListTest, OverUnixSocketAndTCP) {
  const std::string path = SocketPath();
  FakeHttpServer over_unix(FakeHttpServer::UnixSocket{path});
  FakeHttpServer over_tcp;
  Seen seen_unix, seen_tcp;
  over_unix.Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    seen_unix.Add(r);
    w.set_content(kTwoContainers, "application/json");
  });
  over_tcp.Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    seen_tcp.Add(r);
    w.set_content("[]", "application/json");
  });

  auto u = ListAt("unix://" + path);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  ASSERT_EQ(u->size(), 2u);
  EXPECT_EQ((*u)[0], (model::Container{.ID = "0123456789", .Name = "db", .Image = "postgres", .State = "running",
                                       .Ports = std::vector<model::ContainerPort>{},
                                       .Networks = std::map<std::string, std::string>{}}));
  EXPECT_EQ((*u)[1], (model::Container{.ID = "9f1c0e3a7b2d", .Name = "web", .Image = "nginx:1.25", .State = "running",
                                       .Ports = std::vector<model::ContainerPort>{{80, 8080, "tcp"}},
                                       .Networks = std::map<std::string, std::string>{{"bridge", "172.17.0.2"}}}));

  // An engine without containers: an empty list, present.
  const std::string tcp_host = "tcp://127.0.0.1:" + std::to_string(over_tcp.Port());
  for (int i = 0; i < 3; i++) {
    auto t = ListAt(tcp_host);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_TRUE(t->empty());
  }
  // Several calls at once share nothing and all succeed.
  setenv("DOCKER_HOST", ("unix://" + path).c_str(), 1);
  std::vector<std::future<Result<std::vector<model::Container>>>> running;
  for (int i = 0; i < 8; i++) running.push_back(asio::co_spawn(rt_.io(), List(Context::Background()), asio::use_future));
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->size(), 2u);
  }

  // One plain GET of the list with the placeholder host, and a connection of
  // its own for every call.
  std::lock_guard lk(seen_tcp.mu);
  ASSERT_EQ(seen_tcp.requests.size(), 3u);
  for (const auto& r : seen_tcp.requests) EXPECT_EQ(r, "GET /containers/json docker");
  EXPECT_EQ(seen_tcp.peer_ports.size(), 3u);
  std::lock_guard lk2(seen_unix.mu);
  EXPECT_EQ(seen_unix.requests.size(), 9u);
  EXPECT_EQ(seen_unix.requests.front(), "GET /containers/json docker");
}

TEST_F(ListTest, BadAnswersGiveNoList) {
  const std::string path = SocketPath();
  FakeHttpServer engine(FakeHttpServer::UnixSocket{path});
  std::mutex mu;
  int status = 200;
  std::string body;
  engine.Get("/containers/json", [&](const httplib::Request&, httplib::Response& w) {
    std::lock_guard lk(mu);
    w.status = status;
    w.set_content(body, "application/json");
  });
  auto answer = [&](int s, std::string b) {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
  };
  struct Case {
    int status;
    std::string body;
    std::string error;  // a part of the message
  };
  const std::string at_limit = "[" + std::string(kMaxListBody - 2, ' ') + "]";
  const Case cases[] = {
      {500, R"({"message":"engine broke"})", "docker returned 500"},
      {503, at_limit + " ", "docker returned 503"},
      {404, kTwoContainers, "docker returned 404"},
      {200, "<html>not an engine</html>", "json: "},
      {200, R"({"message":"page not found"})", "json: cannot read object as array"},
      {200, at_limit + " ", "response body larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    answer(c.status, c.body);
    auto r = ListAt("unix://" + path);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Right at the bound the answer is still read.
  answer(200, at_limit);
  auto r = ListAt("unix://" + path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST_F(ListTest, UnreachableEngine) {
  testing::RefusedPort refused;
  auto tcp = ListAt("tcp://127.0.0.1:" + std::to_string(refused.Port()));
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().kind(), ErrorKind::Refused) << tcp.error().message();
  auto none = ListAt("unix://" + SocketPath());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("Get \"http://docker/containers/json\": ")) << none.error().message();
  auto bad = ListAt("ssh://engine");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(unsupported DOCKER_HOST "ssh://engine")");
}

TEST_F(ListTest, SlowEngineIsCutOff) {
  const std::string path = SocketPath();
  FakeHttpServer engine(FakeHttpServer::UnixSocket{path});
  std::atomic<bool> stop{false};
  // The head comes at once; the body trickles on for 10 s, past the limit.
  engine.Get("/containers/json", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (stop || offset >= 40) return false;
      std::this_thread::sleep_for(250ms);
      return sink.write(offset == 0 ? "[" : " ", 1);
    });
  });
  // Bounding only the wait for the head would let the call run on to a JSON
  // error once the body ends.
  auto r = ListAt("unix://" + path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().message();

  // The caller's context ends the call sooner, with its own error.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto early = ListAt("unix://" + path, ctx);
  cancel();
  stop = true;
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().message().find("context deadline exceeded"), std::string::npos) << early.error().message();
}

}  // namespace
}  // namespace copse::docker
