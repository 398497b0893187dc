// Figures for the Docker listing:
//  - shaping an engine answer of 100 containers (a busy host), per call;
//  - shaping an answer just under the 64 MiB bound: time and peak memory;
//  - a whole List call against an engine on a Unix socket (a fresh client,
//    connection and thread each time), per call.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "copse/base/runtime.hpp"
#include "copse/docker/containers.hpp"
#include "copse/docker/docker.hpp"
#include "copse/testing/fake_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string ContainerJson(int i) {
  return fmt::format(
      R"({{"Id":"{:064x}","Names":["/service-{}"],"Image":"registry.example/app:{}","ImageID":"sha256:{:064x}",)"
      R"("Command":"/entrypoint.sh serve","Created":1700000000,"State":"running","Status":"Up 3 days",)"
      R"("Ports":[{{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":{},"Type":"tcp"}},)"
      R"({{"IP":"::","PrivatePort":80,"PublicPort":{},"Type":"tcp"}},{{"PrivatePort":9090,"Type":"tcp"}}],)"
      R"("Labels":{{"com.example.team":"platform","com.example.tier":"web"}},"HostConfig":{{"NetworkMode":"default"}},)"
      R"("NetworkSettings":{{"Networks":{{"bridge":{{"IPAMConfig":null,"NetworkID":"{:064x}","Gateway":"172.17.0.1",)"
      R"("IPAddress":"172.17.{}.{}","IPPrefixLen":16,"MacAddress":"02:42:ac:11:00:02"}}}}}},"Mounts":[]}})",
      i * 7919 + 1, i, i % 10, i * 104729 + 3, 8000 + i, 8000 + i, i * 31 + 5, i / 250, i % 250 + 2);
}

std::string Answer(std::size_t max_bytes, int max_containers) {
  std::string out = "[";
  for (int i = 0; i < max_containers; i++) {
    std::string c = ContainerJson(i);
    if (out.size() + c.size() + 2 > max_bytes) break;
    if (i > 0) out += ",";
    out += c;
  }
  return out + "]";
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  using namespace copse;
  {
    const std::string body = Answer(SIZE_MAX, 100);
    const int rounds = 2000;
    const auto start = Clock::now();
    std::size_t n = 0;
    for (int i = 0; i < rounds; i++) n += docker::DecodeContainers(body)->size();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    std::printf("shape 100 containers (%zu bytes): %.1f us per answer, %.0f MB/s (%zu records)\n", body.size(), us,
                body.size() / us, n / rounds);
  }
  {
    const std::string body = Answer(docker::kMaxListBody, 1 << 30);
    const long before = MaxRssKiB();
    const auto start = Clock::now();
    auto list = docker::DecodeContainers(body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("shape a %.1f MiB answer (%zu containers): %.0f ms, peak memory +%.0f MiB over the body itself\n",
                body.size() / 1048576.0, list ? list->size() : 0, ms, (MaxRssKiB() - before) / 1024.0);
  }
  {
    const std::string path = "/tmp/tamarin-docker-bench-" + std::to_string(::getpid()) + ".sock";
    testing::FakeHttpServer engine(testing::FakeHttpServer::UnixSocket{path});
    const std::string body = Answer(SIZE_MAX, 20);
    engine.Get("/containers/json",
               [&](const httplib::Request&, httplib::Response& w) { w.set_content(body, "application/json"); });
    setenv("DOCKER_HOST", ("unix://" + path).c_str(), 1);
    Runtime rt(2);
    const int rounds = 300;
    const auto start = Clock::now();
    int ok = 0;
    for (int i = 0; i < rounds; i++) ok += rt.BlockOn(docker::List(Context::Background())).has_value();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    std::printf("List over a Unix socket, 20 containers: %.2f ms per call (%d of %d ok)\n", ms, ok, rounds);
  }
  return 0;
}
