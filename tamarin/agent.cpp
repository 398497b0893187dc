#include "tamarin/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "copse/base/http.hpp"
#include "copse/docker/docker.hpp"
#include "copse/base/log.hpp"
#include "copse/base/spawn.hpp"
#include "copse/base/text.hpp"
#include "copse/wg/device.hpp"
#include "copse/wg/keys.hpp"
#include "tamarin/metrics.hpp"
#include "tamarin/status_server.hpp"
#include "tamarin/tunnel_tcp.hpp"
#include "tamarin/tunnel_udp.hpp"

namespace tamarin {

using copse::Context;
using copse::Error;
using copse::Fail;
using copse::Result;
namespace model = copse::model;

namespace {

Error SysError(const std::string& what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Creates dir and its missing parents, each with mode 0700.
Result<void> MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", cur.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return {};
}

// Writes content to a temporary file beside path and renames it over path,
// so a crash mid-write never leaves a truncated file behind.
Result<void> WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto fail = [&](const char* what) {
    Error e = SysError(what, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error e = SysError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  return {};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Files others can read or write are still used (refusing them would stop
// running sites), but the operator hears of it once, at start-up.
void WarnOpenModes(const std::string& data_dir, const std::string& key_path) {
  struct stat st {};
  if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    copse::Logf("wg.key: {} is accessible by other users; run chmod 600 {}", key_path, key_path);
  }
  if (::stat(data_dir.c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
    copse::Logf("data folder {} is writable by other users", data_dir);
  }
}

}  // namespace

Result<std::shared_ptr<Tamarin>> Tamarin::New(Config cfg, asio::any_io_executor ex) {
  if (cfg.DataDir.empty()) cfg.DataDir = "./tamarin-data";
  const std::string key_path = (std::filesystem::path(cfg.DataDir) / "wg.key").string();
  auto key = loadOrCreateKey(key_path);
  if (!key) return tl::unexpected(key.error());
  WarnOpenModes(cfg.DataDir, key_path);
  auto pub = copse::wg::PublicKey(*key);
  if (!pub) return tl::unexpected(pub.error());

  std::shared_ptr<Tamarin> t(new Tamarin());
  t->cfg_ = std::move(cfg);
  t->ex_ = ex;
  copse::HttpClientOptions opts;
  opts.timeout = kHttpLimit;
  t->http_ = std::make_unique<copse::HttpClient>(opts);
  t->wg_key_ = std::move(*key);
  t->wg_pub_ = std::move(*pub);
  t->relays_ = std::make_unique<mailegress::Relays>(ex, std::weak_ptr<mailegress::Host>(t));
  t->streams_ = std::make_shared<tunnelsrv::LiveStreams>();
  if (discover::Enabled(t->cfg_.Discover)) {
    auto d = discover::New(t->cfg_.Discover);
    if (!d) return tl::unexpected(d.error());
    t->disc_ = std::move(*d);
  }
  return t;
}

Tamarin::~Tamarin() = default;

Result<std::string> Tamarin::loadOrCreateKey(const std::string& path) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in.bad()) {
        std::string text(copse::TrimUnicodeSpace(ss.str()));
        if (!text.empty()) return text;
      }
    }
  }
  if (auto r = MakeDirs(std::filesystem::path(path).parent_path()); !r) return tl::unexpected(r.error());
  auto key = copse::wg::GenerateKey();
  if (!key) return key;
  if (auto r = WriteFileAtomic(path, *key + "\n", 0600); !r) return tl::unexpected(r.error());
  return key;
}

asio::awaitable<void> Tamarin::Hold(std::shared_ptr<Tamarin> self, asio::awaitable<void> task) {
  co_await std::move(task);
}

void Tamarin::Spawn(asio::awaitable<void> task, std::string_view name) {
  copse::Spawn(ex_, Hold(shared_from_this(), std::move(task)), name);
}

asio::awaitable<Result<void>> Tamarin::Run(Context ctx) {
  // The run outlives its caller's reference when the caller lets go early.
  auto self = shared_from_this();
  ctx_ = ctx;
  copse::Logf("tamarin started; WireGuard public key {}", wg_pub_);
  Spawn(reportLoop(ctx), "report loop");
  Spawn(refreshLoop(ctx), "peer refresh");
  if (disc_) Spawn(disc_->Run(ctx, copse::ProcessLog()), "discovery");
  if (cfg_.StatusListener) {
    std::weak_ptr<Tamarin> weak = self;
    status::Pages pages;
    pages.metrics = [weak] {
      auto t = weak.lock();
      return t ? t->MetricsText() : std::string();
    };
    pages.status = [weak] {
      auto t = weak.lock();
      return t ? t->StatusJson() : std::string();
    };
    copse::Spawn(ex_, status::Serve(cfg_.StatusListener, std::move(pages)), "status endpoint");
  }

  bool first_poll = true;
  while (!ctx.Done()) {
    if (std::exchange(first_poll, false) && cfg_.Started) cfg_.Started();
    const auto began = timers_.clock.now();
    auto r = co_await fetchConfig(ctx);
    if (!r && ctx.Done()) break;  // cancelled by the stop: no failure of the server's
    NotePoll(r ? std::nullopt : std::optional<Error>(r.error()));
    if (!r) {
      copse::Logf("config: {}", r.error().message());
      auto waited = co_await timers_.clock.sleep(ctx, timers_.retry);
      (void)waited;  // ended early only with ctx, which ends the loop
      continue;
    }
    if (*r) co_await apply(std::move(**r));
    // A server (or a proxy) that answers at once instead of holding the
    // poll must not turn the loop into a flood of polls and reports.
    const auto next = began + timers_.poll_gap;
    if (const auto now = timers_.clock.now(); now < next) {
      auto waited = co_await timers_.clock.sleep(ctx, next - now);
      (void)waited;
    }
  }
  Shutdown();
  co_return Result<void>{};
}

void Tamarin::Shutdown() {
  std::lock_guard lk(mu_);
  relays_->CloseAll();
  // Reset now, before the process ends: a target must not see a cut
  // transfer end as if the edge had finished it.
  streams_->AbortAll();
  if (tun_) tun_->Close();
  if (cfg_.StatusListener) cfg_.StatusListener->Close();
}

asio::awaitable<Result<std::optional<model::SiteConfig>>> Tamarin::fetchConfig(Context ctx) {
  int64_t v = 0;
  {
    std::lock_guard lk(mu_);
    v = version_;
  }
  copse::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/site/config?v={}", cfg_.Kestrel, v);
  req.headers = {{"Authorization", "Bearer " + cfg_.Token}};
  req.max_body_bytes = kMaxConfigBody;
  req.truncate_body = true;
  // An error answer is done once its first bytes are in, however slowly the rest would come.
  req.max_error_body_bytes = kMaxErrorBody;
  // The configuration comes from the control server alone: a redirect
  // elsewhere would let another host choose the site's peers.
  req.follow_redirects = false;
  auto resp = co_await http_->Do(ctx, std::move(req));
  if (!resp) co_return tl::unexpected(resp.error());
  if (resp->status == 204) co_return std::optional<model::SiteConfig>{};
  if (resp->status == 200) {
    if (resp->truncated) {
      co_return Fail(fmt::format("configuration larger than {} bytes", kMaxConfigBody), copse::ErrorKind::Invalid);
    }
    auto cfg = copse::json::Decode<model::SiteConfig>(resp->body, copse::json::End::FirstValue);
    if (!cfg) co_return tl::unexpected(cfg.error());
    co_return std::optional<model::SiteConfig>(std::move(*cfg));
  }
  std::string_view body(resp->body);
  body = body.substr(0, std::min(body.size(), kMaxErrorBody));
  co_return Fail(fmt::format("kestrel said {}: {}", resp->status, copse::TrimUnicodeSpace(body)));
}

asio::awaitable<void> Tamarin::apply(model::SiteConfig cfg) {
  std::vector<model::EdgeRef> before;
  {
    std::lock_guard lk(mu_);
    version_ = cfg.Version;
    before = std::exchange(edges_, cfg.Edges);
    if (!cfg.UpdateID.empty()) requestUpdate(cfg.UpdateID);
    if (cfg.TunnelIP != tun_ip_ && tun_) {
      streams_->AbortAll();
      tun_->Close();
      tun_.reset();
      udp_.reset();
    }
    if (!tun_ && !cfg.TunnelIP.empty()) {
      if (auto r = startTunnel(cfg.TunnelIP); !r) copse::Logf("start WireGuard: {}", r.error().message());
    }
  }
  co_await EndDeparted(std::move(before));
  co_await syncPeers();
  co_await syncMail(std::move(cfg.MailEgress));
  Spawn(report(), "report");
}

std::vector<std::string> Tamarin::connected() {
  std::shared_ptr<copse::wg::Device> tun;
  std::vector<model::EdgeRef> edges;
  {
    std::lock_guard lk(mu_);
    tun = tun_;
    edges = edges_;
  }
  std::vector<std::string> out;
  std::vector<EdgeFigures> figures;
  std::vector<std::pair<std::string, uint64_t>> drops;
  if (tun) {
    const auto peers = tun->PeerStats();
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : edges) {
      EdgeFigures f{.id = e.ID};
      if (auto it = peers.find(e.PublicKey); it != peers.end()) {
        f.handshake = it->second.handshake;
        f.rx_bytes = it->second.rx_bytes;
        f.tx_bytes = it->second.tx_bytes;
        f.connected = f.handshake != decltype(f.handshake){} && now - f.handshake < timers_.handshake_age;
      }
      if (f.connected) out.push_back(e.ID);
      figures.push_back(std::move(f));
    }
    drops = tun->Drops();
  }
  {
    std::lock_guard lk(snap_mu_);
    edge_figures_ = std::move(figures);
    drops_ = std::move(drops);
  }
  std::sort(out.begin(), out.end());
  return out;
}

model::SiteReport Tamarin::BuildReport() {
  model::SiteReport r;
  r.PublicKey = wg_pub_;
  r.Connected = connected();
  r.Version = cfg_.Version;
  r.AutoUpdate = cfg_.AutoUpdate;
  {
    std::lock_guard lk(mu_);
    r.UpdateLog = upd_log_;
    r.UpdateMsg = update_msg_;
    r.UpdateID = update_id_;
    r.UpdateStage = upd_stage_;
    r.UpdatePct = upd_pct_;
  }
  r.MailEgress = mailStatus();
  if (disc_) r.Discovered = disc_->Results();  // empty before the first sweep: no key
  return r;
}

asio::awaitable<void> Tamarin::report() {
  model::SiteReport r = BuildReport();
  if (cfg_.Docker) {
    auto [dctx, cancel] = Context::WithTimeout(ctx_, copse::docker::kListLimit);
    r.Containers = co_await ListContainers(dctx);
    cancel();
  }
  copse::HttpRequest req;
  req.method = "POST";
  req.url = cfg_.Kestrel + "/site/report";
  req.headers = {{"Authorization", "Bearer " + cfg_.Token}, {"Content-Type", "application/json"}};
  req.body = copse::json::Encode(r);
  req.headers_only = true;  // the answer is not read: a held body must not hold up the next report
  req.follow_redirects = false;  // the report (with its inventory) goes to the control server only
  auto resp = co_await http_->Do(Context::Background(), std::move(req));
  if (resp && resp->status / 100 == 2) Bump(SharedCounters().reports);
}

asio::awaitable<void> Tamarin::reportLoop(Context ctx) {
  co_await report();
  const auto start = timers_.clock.now();
  copse::Ticker report_tick(start, timers_.report);
  copse::Ticker check_tick(start, timers_.check);
  while (!ctx.Done()) {
    const auto wake = std::min(report_tick.next(), check_tick.next());
    const auto now = timers_.clock.now();
    if (wake > now) {
      auto slept = co_await timers_.clock.sleep(ctx, wake - now);
      if (!slept) break;
    }
    const auto fired = timers_.clock.now();
    if (check_tick.Take(fired)) {
      std::string joined = join(connected(), ",");
      bool changed = false;
      {
        std::lock_guard lk(mu_);
        changed = joined != last_rep_;
        last_rep_ = std::move(joined);
      }
      if (changed) co_await report();
    } else if (report_tick.Take(fired)) {
      co_await report();
    }
  }
}

asio::awaitable<void> Tamarin::syncMail(std::vector<model::MailSpec> specs) {
  // Host names are looked up first, with no lock held.
  const auto addrs = co_await mailegress::LookupListen(ctx_, specs);
  std::lock_guard lk(mu_);
  relays_->syncMail(specs, addrs);
}

std::map<std::string, std::string> Tamarin::mailStatus() {
  std::lock_guard lk(mu_);
  return relays_->mailStatus();
}

mailegress::EdgeRoute Tamarin::EdgeRoute(const std::string& edge_id) {
  std::lock_guard lk(mu_);
  mailegress::EdgeRoute r;
  r.tunnel = mailegress::DeviceTunnel(tun_);
  for (const auto& e : edges_) {
    if (e.ID == edge_id) r.ip = e.IP;  // the last one with the id counts
  }
  return r;
}

asio::awaitable<std::optional<std::vector<model::Container>>> Tamarin::ListContainers(Context ctx) {
  auto list = co_await copse::docker::List(ctx);
  if (!list) co_return std::nullopt;
  co_return std::move(*list);
}

}  // namespace tamarin
