// tamarin: the site agent's entry point. Settings come from the command
// line, then the environment, then the settings file (.env).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "cmd/tamarin/ssh.hpp"
#include "copse/base/context.hpp"
#include "copse/base/flags.hpp"
#include "copse/base/log.hpp"
#include "copse/base/runtime.hpp"
#include "copse/base/spawn.hpp"
#include "copse/dotenv/dotenv.hpp"
#include "copse/net/os_stream.hpp"
#include "copse/selfupdate/selfupdate.hpp"
#include "discover/config.hpp"
#include "tamarin/agent.hpp"

#ifndef TAMARIN_VERSION
#error "TAMARIN_VERSION is set by the build"
#endif
#ifndef TAMARIN_RELEASE_SERVER
#error "TAMARIN_RELEASE_SERVER is set by the build"
#endif

namespace {

constexpr const char* kVersion = TAMARIN_VERSION;

[[noreturn]] void Quit(int status) {
  copse::FlushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running end with the process; nothing waits for them.
  ::_exit(status);
}

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  copse::Logf(format, std::forward<Args>(args)...);
  Quit(1);
}

std::string EnvText(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// The variable when it parses as a number greater than 0, else fallback.
double envFloat(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || std::isspace(static_cast<unsigned char>(*v))) return fallback;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v, &end);
  if (*end != '\0' || (errno == ERANGE && std::isinf(d))) return fallback;
  return d > 0 ? d : fallback;  // NaN fails the test too
}

void SetUpProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::mallopt(M_ARENA_MAX, 2);
}

// Ends the run context on the first interrupt, termination or hang-up
// signal (what `kill`, `docker stop` and supervisors send); later ones are
// absorbed, so every way of stopping ends the SSH sessions and the splices
// the same way.
// The service manager (systemd with Type=notify) learns that the agent is
// stopping; sd_notify does nothing where NOTIFY_SOCKET is unset.
asio::awaitable<void> CatchInterrupt(std::shared_ptr<asio::signal_set> signals, copse::CancelFunc cancel) {
  bool told = false;
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!std::exchange(told, true)) sd_notify(0, "STOPPING=1");
    cancel();
  }
}

// The agent's update-now operation: one check-and-install whose progress
// events go to the agent's progress function.
asio::awaitable<tamarin::UpdateOutcome> UpdateNow(copse::selfupdate::Config su, copse::Context ctx,
                                                  tamarin::ProgressFunc progress) {
  su.Progress = [progress](const copse::selfupdate::Event& e) { progress(e.Stage, e.Pct, e.Line); };
  auto r = co_await copse::selfupdate::CheckOnce(ctx, std::move(su));
  co_return tamarin::UpdateOutcome{std::move(r.tag), std::move(r.error)};
}

// How long a stopping agent waits for its SSH sessions' programs to end: they
// get SIGHUP, then SIGKILL after a grace period shorter than this.
constexpr auto kSSHStopWait = std::chrono::seconds(5);

// dir joined with name; an empty dir gives the bare name.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

asio::awaitable<void> RunAgent(std::shared_ptr<tamarin::Tamarin> agent, copse::Context ctx) {
  (void)co_await agent->Run(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  SetUpProcess();
  std::vector<std::string> args(argv + 1, argv + argc);

  const std::string env_path = copse::dotenv::ArgPath(args, ".env");
  if (auto r = copse::dotenv::Load(std::vector<std::string>{env_path}); !r) {
    Fatal("read {}: {}", env_path, r.error().message());
  }

  copse::flags::FlagSet fs("tamarin");
  auto* kestrel = fs.String("kestrel", EnvText("TAMARIN_KESTREL"), "URL of kestrel");
  auto* token = fs.String("token", EnvText("TAMARIN_TOKEN"), "site token from the kestrel UI");
  fs.HideDefault("token");  // the usage never shows a secret
  auto* data = fs.String("data", EnvText("TAMARIN_DATA", "./tamarin-data"),
                         "directory for this agent's WireGuard key");
  auto* docker = fs.Bool("docker", EnvBool("TAMARIN_DOCKER"),
                         "report local Docker containers so they can be picked as targets in the UI");
  auto* disc = fs.Bool("discover", EnvBool("TAMARIN_DISCOVER"),
                       "report services listening on this machine as suggested targets in the UI (Linux)");
  auto* subnets = fs.String("discover-subnets", EnvText("TAMARIN_DISCOVER_SUBNETS"),
                            "comma-separated private subnets to scan for services, e.g. 192.168.1.0/24 "
                            "(at most /22 each; off by default)");
  auto* ports = fs.String("discover-ports", EnvText("TAMARIN_DISCOVER_PORTS"),
                          "TCP ports to try on scanned addresses, e.g. 22,80,443,8000-8010 "
                          "(default: a short list of common ones)");
  auto* rate = fs.Float64("discover-rate", envFloat("TAMARIN_DISCOVER_RATE", 50),
                          "most connection attempts per second discovery may make");
  auto* ssh = fs.Bool("ssh", EnvBool("TAMARIN_SSH"),
                      "run a built-in SSH server (public keys only) so this machine can be reached through a "
                      "tunnelled port");
  auto* ssh_listen = fs.String("ssh-listen", EnvText("TAMARIN_SSH_LISTEN", "127.0.0.1:2222"),
                               "address the SSH server listens on; point a Kestrel port at it from this site");
  auto* ssh_keys = fs.String("ssh-keys", EnvText("TAMARIN_SSH_KEYS"),
                             "authorized_keys file listing who may sign in (default: authorized_keys in the data "
                             "folder)");
  auto* status_listen = fs.String("status-listen", EnvText("TAMARIN_STATUS_LISTEN"),
                                  "address for a local HTTP endpoint with /metrics and /status, e.g. "
                                  "127.0.0.1:9120 (no authentication: keep it on loopback; off by default)");
  fs.String("env", ".env", "file to read secrets and settings from");
  auto* auto_update = fs.Bool("auto-update", EnvBool("TAMARIN_AUTO_UPDATE"),
                              "check for new releases every few hours and update and restart by itself "
                              "(Linux and macOS)");
  auto* version = fs.Bool("version", false, "print the version and exit");

  if (auto r = fs.Parse(args); !r) {
    if (copse::flags::FlagSet::IsHelp(r.error())) {
      std::fputs(fs.Usage().c_str(), stderr);
      Quit(0);
    }
    std::fprintf(stderr, "%s\n%s", r.error().message().c_str(), fs.Usage().c_str());
    Quit(2);
  }
  if (*version) {
    std::printf("tamarin %s\n", kVersion);
    Quit(0);
  }
  if (kestrel->empty() || token->empty()) {
    std::fputs(fs.Usage().c_str(), stderr);
    Quit(2);
  }

  copse::Logf("tamarin {} starting", kVersion);

  copse::Runtime rt;
  auto [ctx, cancel] = copse::Context::WithCancel(copse::Context::Background());
  auto signals = std::make_shared<asio::signal_set>(rt.io(), SIGINT, SIGTERM, SIGHUP);
  asio::co_spawn(rt.io(), CatchInterrupt(signals, cancel), asio::detached);

  copse::selfupdate::Config su;
  su.Server = TAMARIN_RELEASE_SERVER;
  su.Repo = "Quorvane/tamarin";
  su.App = "tamarin";
  su.Current = kVersion;
  su.Logf = copse::ProcessLog();
  if (*auto_update) copse::Spawn(rt.executor(), copse::selfupdate::Run(ctx, su), "auto-update");

  auto dcfg = discover::FromFlags(*disc, *subnets, *ports, *rate);
  if (!dcfg) Fatal("{}", dcfg.error().message());

  std::future<void> ssh_stopped;  // valid once the SSH server runs
  if (*ssh) {
    tamarin_main::SshSettings s;
    s.listen = *ssh_listen;
    s.authorized_keys = !ssh_keys->empty() ? *ssh_keys : JoinPath(*data, "authorized_keys");
    s.host_key = JoinPath(*data, "ssh_host_ed25519_key");
    auto stopped = tamarin_main::StartSsh(rt.executor(), ctx, std::move(s));
    if (!stopped) Fatal("-ssh: {}", stopped.error().message());
    ssh_stopped = std::move(*stopped);
  }

  tamarin::Config cfg;
  if (!status_listen->empty()) {
    auto ln = copse::ListenTCP(rt.executor(), *status_listen);
    if (!ln) Fatal("-status-listen: {}", ln.error().message());
    copse::Logf("status: listening on {}", (*ln)->Addr().String());
    cfg.StatusListener = std::move(*ln);
  }
  cfg.Kestrel = *kestrel;
  while (!cfg.Kestrel.empty() && cfg.Kestrel.back() == '/') cfg.Kestrel.pop_back();
  cfg.Token = *token;
  cfg.DataDir = *data;
  cfg.Docker = *docker;
  cfg.Discover = std::move(*dcfg);
  cfg.Version = kVersion;
  cfg.AutoUpdate = *auto_update;
  cfg.UpdateNow = [su](copse::Context c, tamarin::ProgressFunc p) { return UpdateNow(su, std::move(c), std::move(p)); };
  cfg.Started = [] { sd_notify(0, "READY=1"); };

  auto agent = tamarin::Tamarin::New(std::move(cfg), rt.executor());
  if (!agent) Fatal("{}", agent.error().message());

  rt.BlockOn(RunAgent(*agent, ctx));
  // The process ending would orphan a session's program that ignores SIGHUP
  // before its SIGKILL: let the SSH server finish its sessions first.
  if (ssh_stopped.valid()) ssh_stopped.wait_for(kSSHStopWait);
  asio::error_code ignored;
  signals->cancel(ignored);
  Quit(0);
}
