// kestrel-dev: a development control server. Serves a site configuration
// from a JSON file (re-read when the file changes), long-polls, checks the
// bearer token and prints every status report it receives.
//
//   kestrel-dev -listen 127.0.0.1:PORT -token T -config FILE [-reports FILE] [-hold SECONDS]
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "copse/base/flags.hpp"
#include "copse/base/json.hpp"
#include "copse/model/model.hpp"

namespace {

constexpr auto kRecheck = std::chrono::milliseconds(50);

double WallSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Out(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The configuration file, re-read whenever its modification time or size changes.
class ConfigFile {
 public:
  explicit ConfigFile(std::string path) : path_(std::move(path)) {}

  // The file's text and version, or nullopt while it is missing or invalid.
  std::optional<std::pair<std::string, int64_t>> Current() {
    std::lock_guard lk(mu_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (!missing_) std::fprintf(stderr, "kestrel-dev: config %s: %s\n", path_.c_str(), std::strerror(errno));
      missing_ = true;
      loaded_.reset();
      return std::nullopt;
    }
    missing_ = false;
    const auto stamp = std::make_pair(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size);
    if (stamp != stamp_) {
      stamp_ = stamp;
      std::ifstream in(path_, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auto cfg = copse::json::Decode<copse::model::SiteConfig>(ss.str());
      if (!cfg) {
        std::fprintf(stderr, "kestrel-dev: config %s: %s\n", path_.c_str(), cfg.error().message().c_str());
        loaded_.reset();
      } else {
        loaded_ = {ss.str(), cfg->Version};
        Out(fmt::format("config: version {} loaded from {}", cfg->Version, path_));
      }
    }
    return loaded_;
  }

 private:
  std::mutex mu_;
  std::string path_;
  std::pair<long long, off_t> stamp_{-1, -1};
  bool missing_ = false;
  std::optional<std::pair<std::string, int64_t>> loaded_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  copse::flags::FlagSet fs("kestrel-dev");
  auto* listen = fs.String("listen", "127.0.0.1:8080", "address to listen on (port 0: any free port)");
  auto* token = fs.String("token", "", "site token the agent must present");
  auto* config = fs.String("config", "", "SiteConfig JSON file to serve");
  auto* reports = fs.String("reports", "", "file to append every received report to, one per line");
  auto* hold_s = fs.Float64("hold", 25, "seconds a poll is held open before 204 (within the agent's 40)");
  if (auto r = fs.Parse(args); !r) {
    if (copse::flags::FlagSet::IsHelp(r.error())) {
      std::fputs(fs.Usage().c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", r.error().message().c_str(), fs.Usage().c_str());
    return 2;
  }
  if (token->empty() || config->empty() || *hold_s < 0) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 2;
  }
  const auto colon = listen->rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "kestrel-dev: -listen wants host:port\n");
    return 2;
  }
  std::string host = listen->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int port = std::atoi(listen->c_str() + colon + 1);

  // SIGINT and SIGTERM stop the server; they are taken by one thread.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  ConfigFile cfg(*config);
  std::mutex reports_mu;
  const std::string bearer = "Bearer " + *token;
  httplib::Server srv;
  // Set before the server stops, so held polls end at once (the server's own
  // running flag only drops after every handler has returned).
  std::atomic<bool> stopping{false};
  auto authorized = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == bearer) return true;
    res.status = 401;
    res.set_content("unauthorized\n", "text/plain");
    return false;
  };

  srv.Get("/site/config", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    int64_t v = 0;
    if (req.has_param("v")) {
      try {
        v = std::stoll(req.get_param_value("v"));
      } catch (...) {
        res.status = 400;
        res.set_content("bad v\n", "text/plain");
        return;
      }
    }
    Out(fmt::format("poll: v={} t={:.6f}", v, WallSeconds()));
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(*hold_s));
    for (;;) {
      if (auto c = cfg.Current(); c && c->second > v) {
        res.status = 200;
        res.set_content(c->first, "application/json");
        return;
      }
      if (std::chrono::steady_clock::now() >= until || stopping.load()) break;
      std::this_thread::sleep_for(kRecheck);
    }
    res.status = 204;
  });

  srv.Post("/site/report", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    auto v = copse::json::Parse(req.body, copse::json::End::FirstValue);
    const std::string line = v ? copse::json::Dump(*v) : copse::json::ValidUTF8(req.body);
    Out("report: " + line);
    if (!reports->empty()) {
      std::lock_guard lk(reports_mu);
      std::ofstream(*reports, std::ios::app) << line << "\n";
    }
    res.status = 200;
  });

  int bound = port;
  if (port == 0) {
    bound = srv.bind_to_any_port(host);
  } else if (!srv.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "kestrel-dev: cannot listen on %s\n", listen->c_str());
    return 1;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Out(fmt::format("kestrel-dev listening on http://{}:{}", shown, bound));

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    stopping = true;
    srv.stop();
  });
  stopper.detach();
  srv.listen_after_bind();
  return 0;
}
