#include "copse/selfupdate/selfupdate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "copse/base/blocking.hpp"
#include "copse/base/quote.hpp"
#include "copse/selfupdate/install.hpp"

namespace copse::selfupdate {

namespace {

std::string SysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// Writes data to the turn's new file at path, on disk before it returns;
// a failed write removes the file.
Result<void> WriteProgram(InstallTurn& turn, const std::string& path, const std::string& data) {
  auto opened = turn.CreateNew(path);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  auto failed = [&](std::string_view what) {
    Error e(SysError(what, path, errno));
    ::close(fd);
    turn.RemoveNew();
    return Fail(std::move(e));
  };
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash right after it cannot leave an
  // empty program in place of the old one.
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    Error e(SysError("close", path, errno));
    turn.RemoveNew();
    return Fail(std::move(e));
  }
  return {};
}

// What a download's callback has been told so far.
struct ReadSteps {
  int64_t reported = 0;
  int64_t total = -1;
};

// Per-check state of the download's progress lines.
struct DownloadTicks {
  const Config* cfg;
  int64_t last_quarter = 0;

  void operator()(int64_t received, int64_t total) {
    if (total <= 0) {
      cfg->say("downloading", -1, "");
      return;
    }
    const int64_t share = received * 80 / total;
    const int64_t percent = received * 100 / total;
    const int64_t quarter = percent / 25;
    std::string line;
    if (quarter > last_quarter) {
      last_quarter = quarter;
      line = fmt::format("Downloaded {:.1f} of {:.1f} MB ({}%)", static_cast<double>(received) / 1e6,
                         static_cast<double>(total) / 1e6, percent);
    }
    cfg->say("downloading", static_cast<int>(6 + share), line);
  }
};

}  // namespace

std::string HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
#error "no release archive name for this processor"
#endif
}

void Config::Defaults() {
  while (!Server.empty() && Server.back() == '/') Server.pop_back();
  if (Interval <= Duration::zero()) Interval = kDefaultInterval;
  if (!Logf) Logf = [](std::string_view) {};
  if (!HTTP) {
    HttpClientOptions options;
    options.timeout = kHttpLimit;
    HTTP = std::make_shared<HttpClient>(options);
  }
  if (OS.empty()) OS = HostOS();
  if (Arch.empty()) Arch = HostArch();
  if (!Verify) Verify = verifyRuns(App);
  if (!Restart) Restart = selfupdate::Restart;
}

void Config::say(std::string_view stage, int pct, std::string_view line) const {
  if (Progress) Progress(Event{std::string(stage), pct, std::string(line)});
}

std::optional<Version> parseVersion(std::string_view s) {
  if (s.empty() || s.front() != 'v' || s.find_first_of("-+") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(1);
  uint64_t parts[3];
  for (int i = 0; i < 3; i++) {
    const std::size_t dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

Result<release> DecodeRelease(std::string_view body) {
  auto r = json::Decode<release>(body, json::End::OnlyWhitespace);
  if (!r) return Fail(Error::Wrap("reading the latest release", r.error()));
  return r;
}

std::optional<std::string> ExpectedChecksum(std::string_view list, std::string_view asset) {
  std::optional<std::string> found;
  while (!list.empty()) {
    const std::size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    std::string_view fields[3];
    int n = 0;
    for (std::size_t i = 0; i < line.size() && n < 3;) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > start) fields[n++] = line.substr(start, i - start);
    }
    if (n != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name != asset) continue;
    std::string sum(fields[0]);
    for (char& c : sum) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    found = std::move(sum);
  }
  return found;
}

asio::awaitable<Result<std::string>> get(Context ctx, HttpClient& client, std::string url, std::size_t limit,
                                         ChunkFunc cb) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  // Cut at the limit, so an answer of exactly limit bytes passes and a
  // longer one is told apart from a transport failure.
  req.max_body_bytes = limit;
  req.truncate_body = true;
  // The client hands the body over in smaller pieces; the callback sees one
  // step per kReadChunk bytes (and the rest at the end).
  auto steps = std::make_shared<ReadSteps>();
  if (cb) {
    req.on_chunk = [steps, cb](int64_t received, int64_t total) {
      steps->total = total;
      if (received - steps->reported < static_cast<int64_t>(kReadChunk) && received != total) return;
      steps->reported = received;
      cb(received, total);
    };
  }
  auto resp = co_await client.Do(ctx, std::move(req));
  if (!resp) co_return Fail(resp.error());
  if (resp->status != 200) {
    const std::string status =
        resp->reason.empty() ? std::to_string(resp->status) : fmt::format("{} {}", resp->status, resp->reason);
    co_return Fail(fmt::format("{}: {}", url, status));
  }
  if (resp->truncated) co_return Fail(fmt::format("{} is larger than {} bytes", url, limit));
  const auto size = static_cast<int64_t>(resp->body.size());
  if (cb && size > steps->reported) cb(size, steps->total);
  co_return std::move(resp->body);
}

asio::awaitable<Result<release>> latestRelease(Context ctx, const Config& cfg) {
  const std::string url = cfg.Server + "/api/v1/repos/" + cfg.Repo + "/releases/latest";
  auto body = co_await get(ctx, *cfg.HTTP, url, kMaxReleaseAnswer, nullptr);
  if (!body) co_return Fail(Error::Wrap("checking for a new release", body.error()));
  co_return DecodeRelease(*body);
}

asio::awaitable<CheckResult> checkOnce(Context ctx, const Config& cfg) {
  auto fail = [](Error e) { return CheckResult{"", std::move(e)}; };
  const auto current = parseVersion(cfg.Current);
  if (!current) co_return fail(Error(fmt::format("{} is not a release version", Quote(cfg.Current))));
  if (cfg.Server.empty()) co_return fail(Error("this build has no release server set"));

  // The running version, or a newer one that an install of this process
  // put in place without restarting into it.
  auto baseline = [&cfg, &current] {
    auto program = cfg.ExePath.empty() ? RunningExecutable() : Result<std::string>(cfg.ExePath);
    const std::string installed = program ? InstalledTag(*program) : "";
    const auto v = parseVersion(installed);
    return v && *v > *current ? std::pair{installed, *v} : std::pair{cfg.Current, *current};
  };
  auto newer = [&baseline](const release& r) {
    const auto latest = parseVersion(r.Tag);
    return !r.Prerelease && !r.Draft && latest && *latest > baseline().second;
  };
  release rel;
  std::optional<InstallTurn> turn;
  for (;;) {
    cfg.say("checking", 2, "Checking " + cfg.Server + " for the newest release of " + cfg.App);
    auto latest = co_await latestRelease(ctx, cfg);
    if (!latest) co_return fail(latest.error());
    rel = std::move(*latest);
    if (newer(rel) && cfg.OS == "windows") co_return fail(Error("auto-update is not supported on Windows"));
    if (auto t = newer(rel) ? InstallTurn::Take(ctx) : std::nullopt) turn.emplace(std::move(*t));
    // Compared again once the turn is ours: the install before it may have
    // put this very release in place.
    if (!newer(rel)) {
      cfg.say("done", 100, "Already on the newest release (" + baseline().first + ")");
      co_return CheckResult{};
    }
    if (turn) break;
    cfg.Logf("auto-update: another install is under way; waiting for it to end");
    if (auto r = co_await WaitForOtherInstall(ctx); !r) co_return fail(r.error());
  }
  const std::string tag = rel.Tag;

  const std::string asset = fmt::format("{}_{}_{}_{}.tar.gz", cfg.App, tag, cfg.OS, cfg.Arch);
  std::string archive_url, sums_url;
  for (const auto& a : rel.Assets) {
    if (a.Name == asset) archive_url = a.URL;
    if (a.Name == "SHA256SUMS") sums_url = a.URL;
  }
  if (archive_url.empty() || sums_url.empty()) {
    co_return fail(Error(
        fmt::format("release {} has no {} with SHA256SUMS yet (it may still be building); will retry", tag, asset)));
  }
  cfg.Logf(fmt::format("auto-update: {} is available (running {}); downloading {}", tag, cfg.Current, asset));
  cfg.say("checking", 5, tag + " is available (running " + cfg.Current + ")");

  auto sums = co_await get(ctx, *cfg.HTTP, sums_url, kMaxChecksumList, nullptr);
  if (!sums) co_return fail(sums.error());
  const auto want = ExpectedChecksum(*sums, asset);
  if (!want) co_return fail(Error(fmt::format("SHA256SUMS does not list {}", asset)));

  cfg.say("downloading", 6, "Downloading " + asset);
  auto archive = co_await get(ctx, *cfg.HTTP, archive_url, kMaxArchive, DownloadTicks{&cfg});
  if (!archive) co_return fail(archive.error());

  cfg.say("verifying", 88, "Verifying the checksum");
  auto hash = [&archive] { return Sha256Hex(*archive); };
  const std::string got = co_await RunBlocking(std::move(hash));
  if (got != *want) co_return fail(Error(fmt::format("checksum mismatch for {}: not installing", asset)));
  cfg.say("verifying", 90, "The checksum matches");

  cfg.say("installing", 92, "Unpacking the new binary");
  auto unpack = [&archive, &cfg] { return extract(*archive, cfg.App); };
  Result<std::string> program = co_await RunBlocking(std::move(unpack));
  archive->clear();
  archive->shrink_to_fit();
  if (!program) co_return fail(program.error());

  std::string exe = cfg.ExePath;
  if (exe.empty()) {
    auto found = RunningExecutable();
    if (!found) co_return fail(found.error());
    exe = *found;
  }
  const std::filesystem::path exe_path(exe);
  const std::string new_path = (exe_path.parent_path() / ("." + exe_path.filename().string() + ".new")).string();
  auto write = [&turn, &new_path, &program] { return WriteProgram(*turn, new_path, *program); };
  Result<void> written = co_await RunBlocking(std::move(write));
  program->clear();
  program->shrink_to_fit();
  if (!written) {
    co_return fail(
        Error::Wrap(fmt::format("can't write next to {} (is its folder writable by this user?)", exe), written.error()));
  }

  cfg.say("installing", 94, "Checking that the new binary starts");
  auto verify = [&cfg, &new_path, &tag, &turn]() -> Result<void> {
    if (turn->Abandoned()) return Fail("the process is stopping", ErrorKind::Cancelled);
    return cfg.Verify(new_path, tag);
  };
  Result<void> verified = co_await RunBlocking(std::move(verify));
  if (!verified) {
    turn->RemoveNew();
    co_return fail(Error::Wrap("the new binary failed its check, keeping the old one", verified.error()));
  }

  cfg.say("installing", 97, "Replacing " + exe);
  if (auto r = turn->Replace(exe); !r) {
    turn->RemoveNew();
    co_return fail(Error::Wrap(fmt::format("replacing {}", exe), r.error()));
  }
  cfg.Logf(fmt::format("auto-update: installed {}, restarting", tag));
  cfg.say("restarting", 100, "Installed " + tag + "; restarting into it");
  auto not_restarted = [&](const Error& why) {
    turn->NotRestarted(exe, tag);
    return CheckResult{
        tag, Error::Wrap(fmt::format("installed {} but could not restart into it (it will start with the next restart)", tag),
                         why)};
  };
  // The reports of the last steps are answered first, within a bound.
  co_await WaitForRestartHolds(kRestartHoldLimit);
  // A stop asked for meanwhile wins over the restart.
  if (ctx.Done()) co_return not_restarted(ctx.Err());
  if (auto r = cfg.Restart(exe); !r) co_return not_restarted(r.error());
  co_return CheckResult{tag, std::nullopt};
}

asio::awaitable<CheckResult> CheckOnce(Context ctx, Config cfg) {
  cfg.Defaults();
  CheckResult r = co_await checkOnce(ctx, cfg);
  if (r.error) cfg.say("failed", -1, "Failed: " + r.error->message());
  co_return r;
}

asio::awaitable<void> Run(Context ctx, Config cfg) {
  cfg.Defaults();
  if (!parseVersion(cfg.Current)) {
    cfg.Logf(fmt::format("auto-update: this is a development build ({}), so it will not update itself", Quote(cfg.Current)));
    co_return;
  }
  if (cfg.OS == "windows") {
    cfg.Logf("auto-update: not supported on Windows, because a running program can't be replaced; update it by hand");
    co_return;
  }
  if (cfg.Server.empty()) {
    cfg.Logf("auto-update: this build has no release server set (TAMARIN_RELEASE_SERVER), so it will not update itself");
    co_return;
  }
  std::mt19937_64 rng{std::random_device{}()};
  Duration pause = std::chrono::seconds(kFirstWaitMinSeconds +
                                        std::uniform_int_distribution<int>(0, kFirstWaitSpreadSeconds - 1)(rng));
  for (;;) {
    if (!co_await Sleep(ctx, pause)) co_return;
    CheckResult r = co_await CheckOnce(ctx, cfg);
    if (r.error) cfg.Logf("auto-update: " + r.error->message());
    const auto extra = std::uniform_int_distribution<Duration::rep>(0, cfg.Interval.count() / 10)(rng);
    pause = cfg.Interval + Duration(extra);
  }
}

}  // namespace copse::selfupdate
