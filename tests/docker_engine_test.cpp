// Container listing against a real Docker Engine: List itself, and the
// agent end to end (the tamarin process with -docker, kestrel-dev as its
// control server), first with the engine running, then with it stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "copse/base/http.hpp"
#include "copse/base/json.hpp"
#include "copse/base/runtime.hpp"
#include "copse/docker/docker.hpp"
#include "copse/model/model.hpp"
#include "copse/testing/eventually.hpp"
#include "tests/docker_engine.hpp"

namespace tests {
namespace {

using namespace std::chrono_literals;
using copse::testing::Eventually;
using copse::model::Container;
using copse::model::ContainerPort;

// The engine lists ports in no fixed order; compare them sorted.
std::vector<Container> PortsSorted(std::vector<Container> list) {
  for (auto& c : list) {
    if (!c.Ports) continue;
    std::sort(c.Ports->begin(), c.Ports->end(), [](const ContainerPort& a, const ContainerPort& b) {
      return std::tie(a.Private, a.Public, a.Type) < std::tie(b.Private, b.Public, b.Type);
    });
  }
  return list;
}

std::string Encoded(const std::vector<Container>& list) {
  std::string out = "[";
  for (const auto& c : list) out += (out.size() > 1 ? "," : "") + copse::json::Encode(c);
  return out + "]";
}

class DockerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = DockerEngine::SkipReason();
    if (!skip_.empty()) return;
    engine_ = new DockerEngine();
    if (std::string why = engine_->Start(); !why.empty()) {
      skip_ = "the Docker Engine cannot start here: " + why;
      return;
    }
    const std::string image = engine_->Image();
    // A published port (listed by the engine once per address family) and a
    // published UDP port; an exposed port and two networks; no network at
    // all; and one created but never started, which the listing leaves out.
    struct Step {
      std::vector<std::string> args;
      std::string container, network;
    };
    const Step steps[] = {
        {{"run", "-d", "--name", "web", "-p", "8080:80", "-p", "5353:53/udp", image, "httpd", "-f", "-p", "80"},
         "web"},
        {{"run", "-d", "--name", "multi", "--expose", "9000", image, "sleep", "3600"}, "multi"},
        {{"network", "create", "tamarin-net2"}, "", "tamarin-net2"},
        {{"network", "connect", "tamarin-net2", "multi"}},
        {{"run", "-d", "--name", "lonely", "--network", "none", image, "sleep", "3600"}, "lonely"},
        {{"create", "--name", "idle", image, "sleep", "3600"}, "idle"},
    };
    for (const auto& s : steps) {
      auto r = engine_->Docker(s.args);
      if (!s.container.empty()) engine_->Made(s.container);
      if (!s.network.empty()) engine_->MadeNetwork(s.network);
      if (r.status != 0) {
        setup_error_ = "docker " + s.args[0] + " " + s.args[1] + ": " + r.err;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // What the engine itself says of its running containers (docker inspect),
  // in the listing's shape: sorted by name, ports sorted.
  static std::vector<Container> Expected() {
    auto r = engine_->Docker({"inspect", "web", "multi", "lonely", "idle"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Container> out;
    for (const auto& c : nlohmann::json::parse(r.out)) {
      if (!c["State"]["Running"].get<bool>()) continue;
      Container want;
      want.ID = c["Id"].get<std::string>().substr(0, 12);
      want.Name = c["Name"].get<std::string>().substr(1);
      want.Image = c["Config"]["Image"].get<std::string>();
      want.State = c["State"]["Status"].get<std::string>();
      want.Ports.emplace();
      for (const auto& [key, bindings] : c["NetworkSettings"]["Ports"].items()) {
        const int64_t priv = std::stoll(key.substr(0, key.find('/')));
        const std::string type = key.substr(key.find('/') + 1);
        std::set<int64_t> published;
        if (bindings.is_array()) {
          for (const auto& b : bindings) published.insert(std::stoll(b["HostPort"].get<std::string>()));
        }
        if (published.empty()) published.insert(0);
        for (int64_t pub : published) want.Ports->push_back({priv, pub, type});
      }
      want.Networks.emplace();
      for (const auto& [name, net] : c["NetworkSettings"]["Networks"].items()) {
        if (!net["IPAddress"].get<std::string>().empty()) (*want.Networks)[name] = net["IPAddress"];
      }
      out.push_back(std::move(want));
    }
    std::sort(out.begin(), out.end(), [](const Container& a, const Container& b) { return a.Name < b.Name; });
    return PortsSorted(std::move(out));
  }

  static inline DockerEngine* engine_ = nullptr;
  static inline std::string skip_, setup_error_;
};

TEST_F(DockerEngineTest, ListMatchesTheEngine) {
  const auto want = Expected();
  // The fixture is what it claims: three running containers, one with the
  // port listed per address family, one with two networks, one with none.
  ASSERT_EQ(want.size(), 3u) << Encoded(want);
  {
    copse::Runtime rt(2);
    copse::HttpClient raw({.unix_socket = engine_->Dir() + "/docker.sock"});
    auto r = rt.BlockOn(raw.Do(copse::Context::Background(), {.url = "http://docker/containers/json"}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto answer = nlohmann::json::parse(r->body);
    int web_80 = 0;
    for (const auto& c : answer) {
      if (c["Names"][0] != "/web") continue;
      for (const auto& p : c["Ports"]) web_80 += p["PrivatePort"] == 80 && p["PublicPort"] == 8080;
    }
    ASSERT_EQ(web_80, 2) << "the engine no longer lists a published port once per address family:\n" << r->body;
  }

  setenv("DOCKER_HOST", engine_->Host().c_str(), 1);
  copse::Runtime rt(2);
  auto got = rt.BlockOn(copse::docker::List(copse::Context::Background()));
  unsetenv("DOCKER_HOST");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Encoded(PortsSorted(*got)), Encoded(want));
  // Spot checks of what the comparison rests on.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "lonely");
  EXPECT_TRUE((*got)[0].Networks->empty());
  EXPECT_EQ((*got)[1].Networks->size(), 2u);
  EXPECT_EQ((*got)[2].Ports->size(), 2u);
}

// Everything kestrel-dev received, one report per line.
std::vector<copse::model::SiteReport> ReportsIn(const std::string& path) {
  std::ifstream f(path);
  std::vector<copse::model::SiteReport> out;
  for (std::string line; std::getline(f, line);) {
    auto r = copse::json::Decode<copse::model::SiteReport>(line);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

TEST_F(DockerEngineTest, AgentReportsTheContainersThenNullOnceTheEngineStops) {
  const std::string dir = engine_->Dir() + "/site";
  std::filesystem::create_directories(dir + "/data");
  auto set_config = [&](int version) {
    std::ofstream(dir + "/config.json.tmp")
        << R"({"version":)" << version << R"(,"siteId":"s1","tunnelIp":"","edges":[]})";
    std::filesystem::rename(dir + "/config.json.tmp", dir + "/config.json");
  };
  set_config(1);
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir}};
  Proc kestrel(BinPath("kestrel-dev"),
               {"-listen", "127.0.0.1:0", "-token", "t0ken", "-config", dir + "/config.json", "-reports",
                dir + "/reports.txt"},
               env, dir);
  std::string url;
  ASSERT_TRUE(Eventually([&] {
    const std::string out = kestrel.Out();
    const auto at = out.find("listening on ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    url = out.substr(at + 13, out.find('\n', at) - at - 13);
    return true;
  }, 60s)) << kestrel.Err();
  auto agent_env = env;
  agent_env["DOCKER_HOST"] = engine_->Host();
  Proc agent(BinPath("tamarin"), {"-kestrel", url, "-token", "t0ken", "-data", dir + "/data", "-docker"}, agent_env,
             dir);

  const std::string want = Encoded(Expected());
  std::string last;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : ReportsIn(dir + "/reports.txt")) {
      if (r.Containers) last = Encoded(PortsSorted(*r.Containers));
      if (last == want) return true;
    }
    return false;
  }, 60s)) << "want " << want << "\nlast " << last << "\nagent:\n" << agent.Err();

  engine_->Stop();
  const size_t before = ReportsIn(dir + "/reports.txt").size();
  set_config(2);  // an applied configuration sends a report at once
  ASSERT_TRUE(Eventually([&] {
    const auto reports = ReportsIn(dir + "/reports.txt");
    return reports.size() > before && !reports.back().Containers.has_value();
  }, 60s)) << "agent:\n" << agent.Err();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  kestrel.Signal(SIGINT);
  kestrel.Wait();
  // The failed listing left no trace in the log.
  std::string log = agent.Err();
  std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(log.find("docker"), std::string::npos) << agent.Err();
  EXPECT_EQ(log.find("container"), std::string::npos) << agent.Err();
}

}  // namespace
}  // namespace tests
